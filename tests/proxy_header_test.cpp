// The PROXY protocol header: the reader on its own, every version, command,
// family and form this program meets, whole, byte by byte, split at every
// point and cut short at every byte; and the server behind a balancer,
// counting the client a header names, refusing what is not one, and writing
// nothing before a complete one.

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "exchanges.hpp"
#include "pieces.hpp"
#include "proxy_header.hpp"
#include "server_fixture.hpp"

namespace {

using namespace std::chrono_literals;
using address = std::array<std::uint8_t, 16>;

// `length` is written as given and not checked against `rest`, so a caller must keep the two in
// step, as the table below does.
std::string binary_header(std::uint8_t version_command, std::uint8_t family, std::uint16_t length,
                          const std::string& rest) {
    // The size is spelled out because the signature holds a zero byte, at which a plain C string
    // would end after four bytes.
    std::string header("\r\n\r\n\0\r\nQUIT\n", 12);
    header += static_cast<char>(version_command);
    header += static_cast<char>(family);
    // The length goes high byte first: 24 becomes 0x00 0x18.
    header += static_cast<char>(length >> 8U);
    header += static_cast<char>(length & 0xffU);
    return header + rest;
}

// Takes ints so that numbers and characters can stand in one list, and keeps zero bytes. Each
// value should lie within 0 to 255, as the cast keeps one byte.
std::string bytes_of(std::initializer_list<int> values) {
    std::string text;
    for (const int value : values) {
        text += static_cast<char>(value);
    }
    return text;
}

const std::string ipv4_addresses = bytes_of({192, 0, 2, 9, 198, 51, 100, 1, 0xdc, 0x04, 0x1d, 0x32});
// The same order with 16-byte addresses, 2001:db8:1:2::33 to 2001:db8::1, which makes 16 + 16 + 2
// + 2 = 36 bytes.
const std::string ipv6_addresses =
    bytes_of({0x20, 0x01, 0x0d, 0xb8, 0, 1, 0, 2, 0, 0, 0, 0, 0, 0, 0,    0x33, 0x20, 0x01,
              0x0d, 0xb8, 0,    0,    0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0xdc, 0x04, 0x1d, 0x32});
// Two extra fields, each a type, a two-byte length and a value: 3 + 4 and 3 + 2 bytes, 12 in all.
// That is why the cases with them declare 24 and 48.
const std::string tlvs = bytes_of({0x04, 0, 4, 'a', 'b', 'c', 'd', 0x01, 0, 2, 'h', '2'});

struct header_case {
    std::string name;
    // The header alone; the tests add what follows it or cut it short.
    std::string header;
    // The verdict once the reader has seen enough, which for a refused header may be before its
    // end.
    proxy_verdict verdict;
    std::string client;  // the address it carries, when it carries one
};

// GoogleTest finds this by argument lookup, so it must stay in the namespace of `header_case`.
// Without it a failure would print the row's raw bytes.
void PrintTo(const header_case& c, std::ostream* out) {
    *out << c.name;
}

// In version 2 the first byte after the signature holds the version in its high half and the
// command in its low half, and the next the family and transport: 0x21 0x11 is version 2, PROXY,
// TCP over IPv4. LOCAL takes any family, while UDP and UNIX headers are well formed yet
// `not_served`. In version 1 the longest line allowed is 107 bytes with its line end, which
// "UNKNOWN with addresses" meets exactly: 14 + 39 + 1 + 39 + 1 + 5 + 1 + 5 + 2. "UNKNOWN too long"
// has 109.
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
    // Compared only when the verdict is `client`; otherwise it says nothing.
    address client{};
};

// Each call starts a new reader, so one cut cannot affect the next. Feeding stops as soon as the
// verdict is no longer `incomplete`, and `used` adds up what the reader took from each piece.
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
    // A header of 48 bytes makes an input of 50, cut in 53 ways: whole, byte by byte, and split at
    // 0 to 50. The splits at both ends hand the reader an empty piece.
    for (const cutting& way : ways_to_cut(input.size())) {
        const read_result found = read_cut(input, way);
        // An assertion, since the checks below rely on the verdict, and one wrong cut is enough to
        // end the row.
        ASSERT_EQ(found.verdict, c.verdict) << way.name;
        // An accepted header must be used to its last byte. A refused one may be given up at the
        // first byte that rules it out, so only the upper bound below holds for it.
        if (c.verdict != proxy_verdict::invalid && c.verdict != proxy_verdict::not_served) {
            EXPECT_EQ(found.used, c.header.size()) << way.name;
        }
        EXPECT_LE(found.used, c.header.size()) << way.name;
        if (c.verdict == proxy_verdict::client) {
            // Compares the binary form, so the spelling does not matter: 2001:DB8::AB in the
            // header matches 2001:db8::ab in the row.
            EXPECT_EQ(found.client, address_from(c.client)) << way.name;
        }
    }
}

TEST_P(proxy_header_reads, cut_short_anywhere_is_incomplete_or_already_refused) {
    const header_case& c = GetParam();
    // The full length is left out, as that would be a complete header. Headers above 300 bytes go
    // in steps of 97: the longest, 65551 bytes, takes 676 reads instead of 65551.
    for (std::size_t length = 0; length<c.header.size(); length += c.header.size()> 300 ? 97U : 1U) {
        const read_result found = read_cut(std::string_view(c.header).substr(0, length), {"whole", {}});
        // Some bad headers show it early and others only near their end, so both verdicts pass,
        // but no cut may turn a refused header into an accepted one.
        if (c.verdict == proxy_verdict::invalid || c.verdict == proxy_verdict::not_served) {
            EXPECT_TRUE(found.verdict == proxy_verdict::incomplete || found.verdict == c.verdict) << length;
        } else {
            // Having the addresses is not enough: "v2 TCP4 with TLVs" holds both after 28 bytes
            // but declares 40, so a cut between the two must still be incomplete.
            EXPECT_EQ(found.verdict, proxy_verdict::incomplete) << "cut at " << length;
            // The reader takes every byte of an unfinished header and keeps what it needs, so the
            // caller never hands a byte over again.
            EXPECT_EQ(found.used, length);
        }
    }
}

// Every row runs through both tests above, so a new row in the table needs no other change.
INSTANTIATE_TEST_SUITE_P(table, proxy_header_reads, testing::ValuesIn(header_cases));

// ---------------------------------------------------------------------------
// The server behind a balancer: --proxy-from=NETWORK.

TEST_F(proxied, every_kind_of_header_opens_the_dialogue_and_nothing_comes_before_it) {
    start_trusting("127.0.0.0/8");
    // An empty address asks `proxy_v2_header` for a LOCAL header, which names no client.
    const std::vector<std::string> headers = {
        proxy_v2_header("192.0.2.7"),
        proxy_v2_header("2001:db8:1:2::7"),
        proxy_v2_header(""),
        "PROXY TCP4 192.0.2.7 198.51.100.1 40000 7474\r\n",
        "PROXY TCP6 2001:db8::7 2001:db8::1 40000 7474\r\n",
        "PROXY UNKNOWN\r\n",
    };
    const std::vector<exchange> rows = exchanges_run(exchange_runs::over_socket);
    for (std::size_t kind = 0; kind < headers.size(); ++kind) {
        const std::string& header = headers[kind];
        // Header and input in one piece.
        for (const exchange& row : rows) {
            const descriptor together = from_balancer(header + row.input);
            // The input went out with the header, so nothing more is sent; `expected::session`
            // covers the opening as well as the answer.
            EXPECT_EQ(finish_session(together.get(), ""), expected::session(row.answer)) << kind << " " << row.input;
        }
        // The header a byte at a time, and the input only after the opening.
        const exchange& row = rows[kind % rows.size()];
        // Connects without sending anything, unlike `from_balancer`, so that the header can go out
        // by hand.
        const descriptor slowly = connect_from(loopback_host(1), port);
        for (std::size_t at = 0; at < header.size(); ++at) {
            // Looked at before each byte, so the last look comes when all but the final byte has
            // been sent. The zero wait keeps the loop quick.
            EXPECT_TRUE(stays_quiet(slowly.get(), 0ms)) << "wrote before the header was complete";
            write_all(slowly.get(), header.substr(at, 1));
        }
        // Reads just the opening, so what is left for the next line is the answer alone, without
        // the opening.
        EXPECT_EQ(read_count(slowly.get(), expected::opening.size()), expected::opening);
        EXPECT_EQ(finish_session(slowly.get(), row.input), row.answer) << kind << " " << row.input;
    }
}

TEST_F(proxied, the_client_the_header_names_is_the_one_counted) {
    start_trusting();
    struct counted_case {
        std::string name;
        std::vector<std::string> clients;  // one connection each, held at once
        // How many of the connections get the opening; all the others must be closed at once.
        int greeted;
    };
    std::vector<std::string> one_address(40, "192.0.2.7");
    std::vector<std::string> many_addresses;
    std::vector<std::string> one_slash_64;
    std::vector<std::string> many_slash_64s;
    // For n = 7 the two IPv6 lists get 2001:db8:1:2::7, in the same /64 as its neighbours, and
    // 2001:db8:1:7::1, in a /64 of its own.
    for (int n = 1; n <= 40; ++n) {
        many_addresses.push_back("192.0.2." + std::to_string(n));
        one_slash_64.push_back("2001:db8:1:2::" + std::to_string(n));
        many_slash_64s.push_back("2001:db8:1:" + std::to_string(n) + "::1");
    }
    // Ten connections in each spelling. Counted apart, both tens would stay under the limit of 16
    // and all 20 would be greeted, so 16 greeted shows that the spellings share one count.
    std::vector<std::string> both_spellings;
    both_spellings.reserve(20);
    for (int n = 0; n < 20; ++n) {
        both_spellings.emplace_back(n % 2 == 0 ? "198.51.100.3" : "::ffff:198.51.100.3");
    }
    // A single source is held to 16 connections at once, an IPv6 source being a whole /64. Lists
    // longer than 16 go over the limit only when their addresses count as one.
    const std::vector<counted_case> cases = {
        {"40 for one address", one_address, 16},
        {"40 for 40 addresses", many_addresses, 40},
        {"40 from one /64", one_slash_64, 16},
        {"40 from 40 /64s", many_slash_64s, 40},
        {"an IPv4 address in both spellings", both_spellings, 16},
        {"LOCAL counts as the balancer", std::vector<std::string>(20, ""), 16},
    };
    for (const counted_case& c : cases) {
        // Keeps every connection open until the counts are checked; one closed early would free
        // its place for another.
        std::vector<descriptor> held;
        held.reserve(c.clients.size());
        for (const std::string& client : c.clients) {
            held.push_back(from_balancer(proxy_v2_header(client)));
        }
        int greeted = 0;
        int closed = 0;
        for (const descriptor& connection : held) {
            // A refused connection yields an empty string here.
            const std::string greeting = read_count(connection.get(), expected::opening.size(), 3000ms);
            greeted += greeting == expected::opening ? 1 : 0;
            // Needs both silence and a close, so a connection left hanging falls into neither
            // count and fails the second check below: 40 for one address must give 16 greeted and
            // 24 closed.
            closed += greeting.empty() && closed_at_once(connection) ? 1 : 0;
        }
        EXPECT_EQ(greeted, c.greeted) << c.name;
        EXPECT_EQ(closed, static_cast<int>(c.clients.size()) - c.greeted) << c.name;
        // Meanwhile another client is served.
        const descriptor other = from_balancer(proxy_v2_header("203.0.113.9"));
        // This client is in none of the lists and is asked while the case's connections are still
        // held, so a full source must not keep others out.
        EXPECT_EQ(finish_session(other.get(), "1\n"), expected::session(expected::norway)) << c.name;
        held.clear();
        std::this_thread::sleep_for(100ms);
    }
    const std::string log = stop_and_check();
    // The line must name the client from the header and not the balancer's own address.
    EXPECT_FALSE(lines_with(log, "closed a connection from 192.0.2.7 at once at the per-source limit").empty()) << log;
}

TEST_F(proxied, untrusted_peers_and_bad_headers_are_closed_without_a_word_and_logged) {
    start_trusting();
    // From outside the trusted network.
    const descriptor stranger = connect_from(loopback_host(2), port);
    // The header is valid and names a client, so the refusal can rest only on where the connection
    // comes from.
    write_all(stranger.get(), proxy_v2_header("192.0.2.7") + "1\n");
    EXPECT_TRUE(closed_at_once(stranger));
    // A header that is not one, and one for a UDP client.
    const descriptor garbage = from_balancer("GET / HTTP/1.0\r\n\r\n");
    EXPECT_TRUE(closed_at_once(garbage));
    std::string udp = proxy_v2_header("192.0.2.7");
    // Byte 13 follows the 12 signature bytes and the version and command byte. Setting it to 0x12
    // turns TCP over IPv4 into UDP over IPv4, leaving the rest of the header as it was.
    udp[13] = '\x12';
    const descriptor datagrams = from_balancer(udp);
    EXPECT_TRUE(closed_at_once(datagrams));
    std::this_thread::sleep_for(1200ms);  // the count held back is told a second after the first line

    const std::string log = stop_and_check();
    // The `<4>` is the syslog level for a warning. The stranger has a message of its own and is
    // not in the count of refused headers below.
    EXPECT_EQ(lines_with(log, "<4>closed a connection from 127.0.0.2 at once: not from a trusted balancer").size(), 1U)
        << log;
    EXPECT_EQ(lines_with(log, "<4>closed a connection from 127.0.0.1: its PROXY header is not valid").size(), 1U)
        << log;
    EXPECT_EQ(lines_with(log, "1 more connection closed for a PROXY header refused").size(), 1U) << log;
}

TEST_F(proxied, a_connection_that_closes_before_a_byte_is_no_refused_header) {
    start_trusting();
    // A TCP health check: connected, then closed at once.
    for (int n = 0; n < 3; ++n) {
        // The descriptor goes out of scope at the end of each turn, which closes the connection
        // with nothing sent.
        const descriptor check = connect_from(loopback_host(1), port);
    }
    // Lets the server deal with the three checks before the cut header comes, so a line wrongly
    // written for a check would come first and hold back the later ones.
    std::this_thread::sleep_for(100ms);
    { const descriptor cut = from_balancer(a_headers_first_byte); }
    std::this_thread::sleep_for(1200ms);  // a count held back would be told by now
    const std::string log = stop_and_check();
    // The one line belongs to the connection that sent a byte; the three silent ones must leave
    // none.
    EXPECT_EQ(lines_with(log, "closed a connection").size(), 1U) << log;
    // A line held back would show up as this count, so its absence shows that the silent
    // connections were not merely kept out of the log but never counted as refused.
    EXPECT_TRUE(lines_with(log, "more connection").empty()) << log;
    EXPECT_EQ(lines_with(log, "it ended before its PROXY header did").size(), 1U) << log;
}

}  // namespace
