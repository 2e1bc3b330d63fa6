// Reading an address written as text, held to the C library's inet_pton:
// the forms a balancer's header and the command line use, each case read
// whole, and a long run of made-up texts that must be accepted or refused
// exactly as inet_pton does.

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "address_reader.hpp"

namespace {

// What inet_pton makes of `text`: IPv6 when it holds a colon, IPv4 (in its
// mapped form) otherwise; empty when it refuses it.
std::optional<ip_address> as_inet_pton_reads(const std::string& text) {
    ip_address address{};
    if (text.find(':') != std::string::npos) {
        return inet_pton(AF_INET6, text.c_str(), address.data()) == 1 ? std::optional(address) : std::nullopt;
    }
    address[10] = 0xff;
    address[11] = 0xff;
    return inet_pton(AF_INET, text.c_str(), address.data() + 12) == 1 ? std::optional(address) : std::nullopt;
}

std::optional<ip_address> as_read(const std::string& text) {
    ip_address address{};
    return read_address(text, address) ? std::optional(address) : std::nullopt;
}

struct address_case {
    std::string text;
    bool valid;
};

TEST(address_reader, reads_every_form_and_refuses_the_rest) {
    const std::vector<address_case> cases = {
        {"192.0.2.1", true},
        {"0.0.0.0", true},
        {"255.255.255.255", true},
        {"256.0.0.1", false},
        {"192.0.2.01", false},  // a leading zero
        {"192.0.2", false},
        {"192.0.2.1.5", false},
        {"192.0.2.", false},
        {".192.0.2.1", false},
        {"1..2.3", false},
        {"", false},
        {"::", true},
        {"::1", true},
        {"1::", true},
        {"2001:db8::7", true},
        {"2001:DB8:0:0:0:0:0:AB", true},
        {"1:2:3:4:5:6:7:8", true},
        {"1:2:3:4:5:6:7::", true},
        {"::2:3:4:5:6:7:8", true},
        {"1:2:3:4:5:6:7:8::", false},
        {"1:2:3:4:5:6:7", false},
        {"1:2:3:4:5:6:7:8:9", false},
        {"::ffff:192.0.2.7", true},
        {"1:2:3:4:5:6:192.0.2.7", true},
        {"1:2:3:4:5:6:7:192.0.2.7", false},
        {"::1.2.3.4", true},
        {"1::2:3:4:5:1.2.3.4", true},
        {"1::2:3:4:5:6:1.2.3.4", false},
        {"::01.2.3.4", false},
        {"::256.2.3.4", false},
        {"::1.2.3", false},
        {"::1.2.3.4:5", false},
        {"1.2.3.4::", false},
        {":1:2:3:4:5:6:7", false},
        {":", false},
        {":::", false},
        {"1:::2", false},
        {"1::2::3", false},
        {"12345::", false},
        {"g::", false},
        {"1:", false},
        {"::1 ", false},
    };
    for (const address_case& c : cases) {
        EXPECT_EQ(as_read(c.text).has_value(), c.valid) << c.text;
        EXPECT_EQ(as_read(c.text), as_inet_pton_reads(c.text)) << c.text;
    }
}

TEST(address_reader, agrees_with_inet_pton_on_made_up_texts) {
    // Texts put together from pieces that make addresses and near misses.
    const std::array<std::string, 28> pieces = {
        "0",    "1",     "9",       "00",       "01",        "10",      "99",       "255",  "256", "ffff",
        "FFFF", "12345", "abc",     "g",        ":",         "::",      ".",        ".",    ":",   "7",
        "a",    "1234",  "1.2.3.4", "01.2.3.4", "256.1.1.1", "::ffff:", "1:2:3:4:", "1.2.3"};
    std::mt19937 generator(5738);  // NOLINT(cert-msc32-c,cert-msc51-cpp): the same run every time, on purpose
    for (int made = 0; made < 1000000; ++made) {
        std::string text;
        for (std::size_t count = generator() % 16; count > 0; --count) {
            text += pieces[generator() % pieces.size()];
        }
        ASSERT_EQ(as_read(text), as_inet_pton_reads(text)) << text;
    }
}

}  // namespace
