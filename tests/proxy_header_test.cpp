// Reading the PROXY protocol header on its own: every version, command,
// family and form this program meets, whole, byte by byte, split at every
// point and cut short at every byte; and reading the serving role's
// --proxy-from networks.

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "pieces.hpp"
#include "proxy_header.hpp"
#include "serving_options.hpp"

namespace {

using address = std::array<std::uint8_t, 16>;

// An address as the reader keeps it: IPv4 in its IPv4-mapped form.
address address_from(const std::string& text) {
    address bytes{};
    if (text.find(':') == std::string::npos) {
        bytes[10] = 0xff;
        bytes[11] = 0xff;
        EXPECT_EQ(inet_pton(AF_INET, text.c_str(), bytes.data() + 12), 1) << text;
    } else {
        EXPECT_EQ(inet_pton(AF_INET6, text.c_str(), bytes.data()), 1) << text;
    }
    return bytes;
}

std::string binary_header(std::uint8_t version_command, std::uint8_t family, std::uint16_t length,
                          const std::string& rest) {
    std::string header("\r\n\r\n\0\r\nQUIT\n", 12);
    header += static_cast<char>(version_command);
    header += static_cast<char>(family);
    header += static_cast<char>(length >> 8U);
    header += static_cast<char>(length & 0xffU);
    return header + rest;
}

std::string bytes_of(std::initializer_list<int> values) {
    std::string text;
    for (const int value : values) {
        text += static_cast<char>(value);
    }
    return text;
}

const std::string ipv4_addresses = bytes_of({192, 0, 2, 9, 198, 51, 100, 1, 0xdc, 0x04, 0x1d, 0x32});
const std::string ipv6_addresses =
    bytes_of({0x20, 0x01, 0x0d, 0xb8, 0, 1, 0, 2, 0, 0, 0, 0, 0, 0, 0,    0x33, 0x20, 0x01,
              0x0d, 0xb8, 0,    0,    0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0xdc, 0x04, 0x1d, 0x32});
const std::string tlvs = bytes_of({0x04, 0, 4, 'a', 'b', 'c', 'd', 0x01, 0, 2, 'h', '2'});

struct header_case {
    std::string name;
    std::string header;
    proxy_verdict verdict;
    std::string client;  // the address it carries, when it carries one
};

void PrintTo(const header_case& c, std::ostream* out) {
    *out << c.name;
}

const std::vector<header_case> header_cases = {
    // Version 1.
    {"v1 TCP4", "PROXY TCP4 192.0.2.1 198.51.100.22 56324 7474\r\n", proxy_verdict::client, "192.0.2.1"},
    {"v1 TCP4 zeros", "PROXY TCP4 0.0.0.0 0.0.0.0 0 0\r\n", proxy_verdict::client, "0.0.0.0"},
    {"v1 TCP6", "PROXY TCP6 2001:db8:1:2::33 2001:db8::1 56324 7474\r\n", proxy_verdict::client, "2001:db8:1:2::33"},
    {"v1 TCP6 full", "PROXY TCP6 1:2:3:4:5:6:7:8 ::1 65535 1\r\n", proxy_verdict::client, "1:2:3:4:5:6:7:8"},
    {"v1 TCP6 mapped", "PROXY TCP6 ::ffff:192.0.2.7 ::1 1 2\r\n", proxy_verdict::client, "192.0.2.7"},
    {"v1 TCP6 upper case", "PROXY TCP6 2001:DB8::AB ::1 1 2\r\n", proxy_verdict::client, "2001:db8::ab"},
    {"v1 TCP6 unspecified", "PROXY TCP6 :: :: 1 2\r\n", proxy_verdict::client, "::"},
    {"v1 TCP6 trailing ::", "PROXY TCP6 1:2:3:4:5:6:7:: ::1 1 2\r\n", proxy_verdict::client, "1:2:3:4:5:6:7:0"},
    {"v1 UNKNOWN", "PROXY UNKNOWN\r\n", proxy_verdict::own_addresses, ""},
    {"v1 UNKNOWN with addresses",
     "PROXY UNKNOWN ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff 65535 65535\r\n",
     proxy_verdict::own_addresses, ""},
    {"v1 two spaces", "PROXY TCP4 192.0.2.1  198.51.100.22 1 2\r\n", proxy_verdict::invalid, ""},
    {"v1 IPv6 under TCP4", "PROXY TCP4 2001:db8::1 2001:db8::2 1 2\r\n", proxy_verdict::invalid, ""},
    {"v1 IPv4 under TCP6", "PROXY TCP6 192.0.2.1 198.51.100.22 1 2\r\n", proxy_verdict::invalid, ""},
    {"v1 part above 255", "PROXY TCP4 256.0.2.1 198.51.100.22 1 2\r\n", proxy_verdict::invalid, ""},
    {"v1 leading zero", "PROXY TCP4 192.0.2.01 198.51.100.22 1 2\r\n", proxy_verdict::invalid, ""},
    {"v1 three parts", "PROXY TCP4 192.0.2 198.51.100.22 1 2\r\n", proxy_verdict::invalid, ""},
    {"v1 five parts", "PROXY TCP4 192.0.2.1.5 198.51.100.22 1 2\r\n", proxy_verdict::invalid, ""},
    {"v1 port too large", "PROXY TCP4 192.0.2.1 198.51.100.22 65536 2\r\n", proxy_verdict::invalid, ""},
    {"v1 port leading zero", "PROXY TCP4 192.0.2.1 198.51.100.22 01 2\r\n", proxy_verdict::invalid, ""},
    {"v1 port missing", "PROXY TCP4 192.0.2.1 198.51.100.22 1\r\n", proxy_verdict::invalid, ""},
    {"v1 lone LF", "PROXY TCP4 192.0.2.1 198.51.100.22 1 2\n", proxy_verdict::invalid, ""},
    {"v1 lone CR", "PROXY TCP4 192.0.2.1 198.51.100.22 1 2\rx", proxy_verdict::invalid, ""},
    {"v1 CR in a field", "PROXY TCP4 192.0.2.1\r\n", proxy_verdict::invalid, ""},
    {"v1 lower case", "proxy TCP4 192.0.2.1 198.51.100.22 1 2\r\n", proxy_verdict::invalid, ""},
    {"v1 unknown protocol", "PROXY TCP5 192.0.2.1 198.51.100.22 1 2\r\n", proxy_verdict::invalid, ""},
    {"v1 UNKNOWN too long", "PROXY UNKNOWN " + std::string(93, 'x') + "\r\n", proxy_verdict::invalid, ""},
    {"v1 two ::", "PROXY TCP6 1::2::3 ::1 1 2\r\n", proxy_verdict::invalid, ""},
    {"v1 nine groups", "PROXY TCP6 1:2:3:4:5:6:7:8:9 ::1 1 2\r\n", proxy_verdict::invalid, ""},
    {"v1 seven groups", "PROXY TCP6 1:2:3:4:5:6:7 ::1 1 2\r\n", proxy_verdict::invalid, ""},
    {"v1 lone leading colon", "PROXY TCP6 :1:2:3:4:5:6:7 ::1 1 2\r\n", proxy_verdict::invalid, ""},
    {"v1 ::: ", "PROXY TCP6 1:::2 ::1 1 2\r\n", proxy_verdict::invalid, ""},
    {"v1 five hex digits", "PROXY TCP6 12345:: ::1 1 2\r\n", proxy_verdict::invalid, ""},
    {"v1 not hexadecimal", "PROXY TCP6 g:: ::1 1 2\r\n", proxy_verdict::invalid, ""},
    {"v1 dotted part too early", "PROXY TCP6 1.2.3.4:: ::1 1 2\r\n", proxy_verdict::invalid, ""},
    {"v1 HTTP instead", "GET / HTTP/1.0\r\n\r\n", proxy_verdict::invalid, ""},
    // Version 2.
    {"v2 TCP4", binary_header(0x21, 0x11, 12, ipv4_addresses), proxy_verdict::client, "192.0.2.9"},
    {"v2 TCP4 with TLVs", binary_header(0x21, 0x11, 24, ipv4_addresses + tlvs), proxy_verdict::client, "192.0.2.9"},
    {"v2 TCP6", binary_header(0x21, 0x21, 36, ipv6_addresses), proxy_verdict::client, "2001:db8:1:2::33"},
    {"v2 TCP6 with TLVs", binary_header(0x21, 0x21, 48, ipv6_addresses + tlvs), proxy_verdict::client,
     "2001:db8:1:2::33"},
    {"v2 longest", binary_header(0x21, 0x11, 65535, ipv4_addresses + std::string(65523, 'x')), proxy_verdict::client,
     "192.0.2.9"},
    {"v2 LOCAL", binary_header(0x20, 0x00, 0, ""), proxy_verdict::own_addresses, ""},
    {"v2 LOCAL with a length", binary_header(0x20, 0x11, 12, ipv4_addresses), proxy_verdict::own_addresses, ""},
    {"v2 LOCAL with any family", binary_header(0x20, 0x77, 3, "abc"), proxy_verdict::own_addresses, ""},
    {"v2 UNSPEC", binary_header(0x21, 0x00, 0, ""), proxy_verdict::own_addresses, ""},
    {"v2 UNSPEC with a length", binary_header(0x21, 0x00, 7, "1234567"), proxy_verdict::own_addresses, ""},
    {"v2 UDP4", binary_header(0x21, 0x12, 12, ipv4_addresses), proxy_verdict::not_served, ""},
    {"v2 UDP6", binary_header(0x21, 0x22, 36, ipv6_addresses), proxy_verdict::not_served, ""},
    {"v2 UNIX stream", binary_header(0x21, 0x31, 216, std::string(216, 'u')), proxy_verdict::not_served, ""},
    {"v2 UNIX datagram", binary_header(0x21, 0x32, 216, std::string(216, 'u')), proxy_verdict::not_served, ""},
    {"v2 version 1", binary_header(0x11, 0x11, 12, ipv4_addresses), proxy_verdict::invalid, ""},
    {"v2 version 3", binary_header(0x31, 0x11, 12, ipv4_addresses), proxy_verdict::invalid, ""},
    {"v2 command 2", binary_header(0x22, 0x11, 12, ipv4_addresses), proxy_verdict::invalid, ""},
    {"v2 unknown family", binary_header(0x21, 0x41, 12, ipv4_addresses), proxy_verdict::invalid, ""},
    {"v2 unknown transport", binary_header(0x21, 0x13, 12, ipv4_addresses), proxy_verdict::invalid, ""},
    {"v2 TCP4 too short", binary_header(0x21, 0x11, 11, ipv4_addresses.substr(0, 11)), proxy_verdict::invalid, ""},
    {"v2 TCP6 too short", binary_header(0x21, 0x21, 35, ipv6_addresses.substr(0, 35)), proxy_verdict::invalid, ""},
    {"v2 UNIX too short", binary_header(0x21, 0x31, 215, std::string(215, 'u')), proxy_verdict::invalid, ""},
    {"v2 signature wrong", std::string("\r\n\r\n\0\r\nQUIT\r", 12) + std::string(4, '\0'), proxy_verdict::invalid, ""},
    {"nothing like a header", std::string("\0\0\0\0", 4), proxy_verdict::invalid, ""},
};

struct read_result {
    proxy_verdict verdict = proxy_verdict::incomplete;
    std::size_t used = 0;
    address client{};
};

read_result read_cut(std::string_view input, const cutting& way) {
    proxy_header_reader reader;
    read_result result;
    result.used = feed_cut(
        input, way, [&](std::string_view piece) { return read_proxy_header(reader, piece); },
        [&] { return reader.verdict != proxy_verdict::incomplete; });
    result.verdict = reader.verdict;
    result.client = reader.client;
    return result;
}

class proxy_header_reads : public testing::TestWithParam<header_case> {};

TEST_P(proxy_header_reads, whole_byte_by_byte_and_split_anywhere) {
    const header_case& c = GetParam();
    // What follows the header is the client's own input, never taken.
    const std::string input = c.header + "3\n";
    for (const cutting& way : ways_to_cut(input.size())) {
        const read_result found = read_cut(input, way);
        ASSERT_EQ(found.verdict, c.verdict) << way.name;
        if (c.verdict != proxy_verdict::invalid && c.verdict != proxy_verdict::not_served) {
            EXPECT_EQ(found.used, c.header.size()) << way.name;
        }
        EXPECT_LE(found.used, c.header.size()) << way.name;
        if (c.verdict == proxy_verdict::client) {
            EXPECT_EQ(found.client, address_from(c.client)) << way.name;
        }
    }
}

TEST_P(proxy_header_reads, cut_short_anywhere_is_incomplete_or_already_refused) {
    const header_case& c = GetParam();
    for (std::size_t length = 0; length<c.header.size(); length += c.header.size()> 300 ? 97U : 1U) {
        const read_result found = read_cut(std::string_view(c.header).substr(0, length), {"whole", {}});
        if (c.verdict == proxy_verdict::invalid || c.verdict == proxy_verdict::not_served) {
            EXPECT_TRUE(found.verdict == proxy_verdict::incomplete || found.verdict == c.verdict) << length;
        } else {
            EXPECT_EQ(found.verdict, proxy_verdict::incomplete) << "cut at " << length;
            EXPECT_EQ(found.used, length);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(table, proxy_header_reads, testing::ValuesIn(header_cases));

// ---------------------------------------------------------------------------
// The serving role's command line: --proxy-from=NETWORK and
// --listen=ADDRESS:PORT.

struct options_case {
    std::vector<std::string> arguments;
    bool accepted;
};

TEST(serving_options, networks_and_listen_addresses_in_the_usual_notations_and_nothing_else) {
    const std::vector<options_case> cases = {
        {{}, true},
        {{"--proxy-from=127.0.0.1"}, true},
        {{"--proxy-from=10.0.0.0/8", "--proxy-from=192.0.2.0/24"}, true},
        {{"--proxy-from=0.0.0.0/0"}, true},
        {{"--proxy-from=2001:db8::/32"}, true},
        {{"--proxy-from=::1"}, true},
        {{"--proxy-from=::ffff:192.0.2.0/120"}, true},
        {{"--proxy-from=10.0.0.1/8"}, false},  // host bits past the prefix
        {{"--proxy-from=2001:db8::1/64"}, false},
        {{"--proxy-from=10.0.0.0/33"}, false},
        {{"--proxy-from=::/129"}, false},
        {{"--proxy-from=10.0.0.0/"}, false},
        {{"--proxy-from=10.0.0.0/08"}, false},
        {{"--proxy-from=10.0.0"}, false},
        {{"--proxy-from=example.org"}, false},
        {{"--proxy-from="}, false},
        {{"--proxy-from", "127.0.0.1"}, false},
        {{"--help"}, false},
        {{"7474"}, false},
        {std::vector<std::string>(16, "--proxy-from=127.0.0.1"), true},
        {std::vector<std::string>(17, "--proxy-from=127.0.0.1"), false},
        {{"--listen=127.0.0.1:7474"}, true},
        {{"--listen=0.0.0.0:1", "--listen=[::]:65535", "--listen=[2001:db8::1]:7474"}, true},
        {{"--listen=[::]:7474", "--proxy-from=10.0.0.0/8"}, true},
        {{"--listen=127.0.0.1"}, false},
        {{"--listen=127.0.0.1:"}, false},
        {{"--listen=127.0.0.1:0"}, false},
        {{"--listen=127.0.0.1:65536"}, false},
        {{"--listen=127.0.0.1:-1"}, false},
        {{"--listen=localhost:7474"}, false},
        {{"--listen=::1:7474"}, false},
        {{"--listen=[::1]7474"}, false},
        {{"--listen=[::1:7474"}, false},
        {{"--listen=[127.0.0.1]:7474"}, false},
        {{"--listen=:7474"}, false},
        {{"--listen"}, false},
        {std::vector<std::string>(8, "--listen=127.0.0.1:7474"), true},
        {std::vector<std::string>(9, "--listen=127.0.0.1:7474"), false},
    };
    for (const options_case& c : cases) {
        std::vector<char*> argv;
        argv.reserve(c.arguments.size());
        std::vector<std::string> words = c.arguments;
        for (std::string& word : words) {
            argv.push_back(word.data());
        }
        serving_options options;
        const option_problem problem = read_serving_options(argv, options);
        EXPECT_EQ(problem.problem.empty(), c.accepted) << (c.arguments.empty() ? "" : c.arguments.back());
        if (!c.accepted) {
            EXPECT_FALSE(problem.argument.empty() && !c.arguments.empty());
        }
    }
}

TEST(serving_options, listen_addresses_read_as_written) {
    std::vector<std::string> words = {"--listen=[::]:7474", "--listen=127.0.0.1:80", "--listen=[2001:db8::7]:1"};
    std::vector<char*> argv = {words[0].data(), words[1].data(), words[2].data()};
    serving_options options;
    ASSERT_TRUE(read_serving_options(argv, options).problem.empty());
    ASSERT_EQ(options.listen_count, 3U);
    const std::vector<std::tuple<std::string, bool, std::uint16_t>> expected = {
        {"::", true, 7474}, {"127.0.0.1", false, 80}, {"2001:db8::7", true, 1}};
    for (std::size_t which = 0; which < expected.size(); ++which) {
        const auto& [written, ipv6, port] = expected[which];
        EXPECT_EQ(options.listen[which].address, address_from(written)) << written;
        EXPECT_EQ(options.listen[which].ipv6, ipv6) << written;
        EXPECT_EQ(options.listen[which].port, port) << written;
        EXPECT_EQ(options.listen[which].argument, words[which]);
    }
}

TEST(serving_options, trust_only_within_the_networks_given) {
    std::vector<std::string> words = {"--proxy-from=192.0.2.0/24", "--proxy-from=2001:db8:1::/48"};
    std::vector<char*> argv = {words[0].data(), words[1].data()};
    serving_options options;
    ASSERT_TRUE(read_serving_options(argv, options).problem.empty());
    const std::vector<std::pair<std::string, bool>> peers = {
        {"192.0.2.1", true},  {"192.0.2.255", true},        {"::ffff:192.0.2.9", true},
        {"192.0.3.1", false}, {"2001:db8:1:ffff::1", true}, {"2001:db8:2::1", false},
        {"::", false},        {"127.0.0.1", false},
    };
    for (const auto& [peer, trusted] : peers) {
        EXPECT_EQ(is_trusted(options, address_from(peer)), trusted) << peer;
    }
}

}  // namespace
