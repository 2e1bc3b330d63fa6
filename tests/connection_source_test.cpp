// How the server counts where a connection comes from, for the limit of
// sessions per source.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstddef>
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
        EXPECT_EQ(source_of(*address_of(peer(c.first, 1000))) == source_of(*address_of(peer(c.second, 2000))),
                  c.same_source)
            << c.first << " and " << c.second;
    }
}

TEST(connection_source, a_unix_domain_peer_has_no_address_and_counts_apart_from_every_address) {
    sockaddr_storage local{};
    local.ss_family = AF_UNIX;
    EXPECT_FALSE(address_of(local).has_value());
    // The local clients fill their one source; ::1, whose /64 holds the
    // all-zero address, still has room.
    constexpr std::uint32_t capacity = 40;
    std::vector<std::byte> memory(table_bytes(capacity));
    connection_table table = lay_out_table(memory, capacity, {3, 4});
    for (std::uint32_t slot = 3; slot < 3 + max_sessions_per_source; ++slot) {
        ASSERT_TRUE(has_room_for(table, address_of(local)));
        take_in(table, slot, address_of(local), 0);
    }
    EXPECT_FALSE(has_room_for(table, address_of(local)));
    EXPECT_TRUE(has_room_for(table, address_of(peer("::1", 1))));
    EXPECT_TRUE(has_room_for(table, address_of(peer("::", 1))));
    EXPECT_EQ(table.slots[3].group, local_clients);
}

}  // namespace
