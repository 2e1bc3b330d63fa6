// How the server counts where a connection comes from, for the limit of
// sessions per source.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>
#include <string>
#include <vector>

#include "connection_table.hpp"

namespace {

sockaddr_storage peer(const std::string& address, std::uint16_t port) {
    sockaddr_storage storage{};
    if (address.find(':') == std::string::npos) {
        sockaddr_in ipv4{};
        ipv4.sin_family = AF_INET;
        ipv4.sin_port = htons(port);
        EXPECT_EQ(inet_pton(AF_INET, address.c_str(), &ipv4.sin_addr), 1) << address;
        std::memcpy(&storage, &ipv4, sizeof ipv4);
    } else {
        sockaddr_in6 ipv6{};
        ipv6.sin6_family = AF_INET6;
        ipv6.sin6_port = htons(port);
        EXPECT_EQ(inet_pton(AF_INET6, address.c_str(), &ipv6.sin6_addr), 1) << address;
        std::memcpy(&storage, &ipv6, sizeof ipv6);
    }
    return storage;
}

struct source_case {
    std::string first;
    std::string second;
    bool same_source;
};

TEST(connection_source, addresses_that_count_together) {
    const std::vector<source_case> cases = {
        // IPv4: the whole address, whatever the port.
        {"192.0.2.7", "192.0.2.7", true},
        {"192.0.2.7", "192.0.2.8", false},
        {"127.0.0.1", "127.0.0.2", false},
        // An IPv4-mapped IPv6 address is its IPv4 address, in full.
        {"192.0.2.7", "::ffff:192.0.2.7", true},
        {"::ffff:192.0.2.7", "::ffff:192.0.2.8", false},
        // IPv6: one /64 is one source.
        {"2001:db8:1:2::1", "2001:db8:1:2:ffff:ffff:ffff:ffff", true},
        {"2001:db8:1:2::1", "2001:db8:1:3::1", false},
        {"::1", "::2", true},
        // Neither spelling of an IPv4 address shares a source with an IPv6 /64.
        {"0.0.0.1", "::1", false},
        {"192.0.2.7", "::", false},
    };
    for (const source_case& c : cases) {
        EXPECT_EQ(source_of(address_of(peer(c.first, 1000))) == source_of(address_of(peer(c.second, 2000))),
                  c.same_source)
            << c.first << " and " << c.second;
    }
}

TEST(connection_source, other_families_are_one_source) {
    sockaddr_storage local{};
    local.ss_family = AF_UNIX;
    EXPECT_TRUE(source_of(address_of(local)) == source_of(address_of(sockaddr_storage{})));
    EXPECT_FALSE(source_of(address_of(local)) == source_of(address_of(peer("0.0.0.0", 1))));
}

}  // namespace
