// Reading an HTTP request head on its own: the forms this server meets,
// whole, byte by byte and split at every point, and cut short at every
// byte; what it keeps of each, and what it refuses.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "http.hpp"
#include "pieces.hpp"

namespace {

// Of these fields the table expects Host, Origin and Sec-WebSocket-Key to be kept and the two
// upgrade fields to be recognised; the protocol and version lines are there to be passed over. The
// last CRLF is the empty line that ends the head.
constexpr std::string_view handshake =
    "GET /chat HTTP/1.1\r\n"
    "Host: server.example.com\r\n"
    "Upgrade: websocket\r\n"
    "Connection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
    "Origin: http://example.com\r\n"
    "Sec-WebSocket-Protocol: chat, superchat\r\n"
    "Sec-WebSocket-Version: 13\r\n"
    "\r\n";

// One row of the table. Rows are filled by position, so a row that sets a late member must spell
// out those before it: an upgrade without Origin or key passes "" twice before true.
struct head_case {
    std::string name;
    std::string head;
    // The verdict once the whole head has been fed. The members after it are compared only when
    // this is complete, which is why refused rows stop here.
    request_verdict verdict;
    http_method method = http_method::other;
    // What the reader keeps, which can be shorter than what was sent: a slash and 300 letters are
    // expected back as a slash and 127 letters, 128 bytes in all, and the request still counts as
    // complete.
    std::string target{};
    // The host the request is for, not always the Host field: with an absolute target naming
    // h.example and a Host of other, h.example is expected.
    std::string host{};
    std::string origin{};
    std::string key{};
    // With "Connection: upgraded" this stays false although Upgrade names websocket, since the
    // token must match as a whole.
    bool upgrade = false;  // both Upgrade: websocket and Connection: upgrade
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// head_case. Failures then show the row's name in place of a dump of its bytes.
void PrintTo(const head_case& c, std::ostream* out) {
    *out << c.name;
}

// Both tests below run on each row, so a new row is also cut and shortened without further code. A
// head holding a zero byte needs an explicit length, as the five-byte row that is not HTTP has; a
// plain literal would end at the zero.
const std::vector<head_case> head_cases = {
    {"a scrape", "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1:9474\r\nAccept: */*\r\n\r\n", request_verdict::complete,
     http_method::get, "/metrics", "127.0.0.1:9474"},
    {"HTTP/1.0 without fields", "GET / HTTP/1.0\r\n\r\n", request_verdict::complete, http_method::get, "/"},
    {"HEAD", "HEAD /metrics HTTP/1.1\r\nHost: a\r\n\r\n", request_verdict::complete, http_method::head, "/metrics",
     "a"},
    {"POST", "POST /metrics HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\n\r\n", request_verdict::complete,
     http_method::other, "/metrics", "a"},
    {"get in lower case is another method", "get / HTTP/1.1\r\nHost: a\r\n\r\n", request_verdict::complete,
     http_method::other, "/", "a"},
    {"HTTP/1.1 without Host", "GET / HTTP/1.1\r\nAccept: */*\r\n\r\n", request_verdict::malformed},
    {"bytes past ASCII in a value, as a cookie holds them",
     "GET / HTTP/1.1\r\nHost: a\r\nCookie: n=\xc3\x96l \xe2\x9c\x93 \x80\xff\r\n\r\n", request_verdict::complete,
     http_method::get, "/", "a"},
    {"a byte past ASCII in the target", "GET /\xc3\x96 HTTP/1.1\r\nHost: a\r\n\r\n", request_verdict::malformed},
    {"a byte past ASCII in a field's name", "GET / HTTP/1.1\r\nHost: a\r\nN\xc3\x96: 1\r\n\r\n",
     request_verdict::malformed},
    {"RFC 6455's handshake", std::string(handshake), request_verdict::complete, http_method::get, "/chat",
     "server.example.com", "http://example.com", "dGhlIHNhbXBsZSBub25jZQ==", true},
    {"names in any case, values trimmed, tokens in lists",
     "GET /play HTTP/1.1\r\nhOST:   a.example  \r\nUPGRADE: WebSocket\r\nconnection: keep-alive, Upgrade\r\n"
     "sec-websocket-key:\tabc\t\r\n\r\n",
     request_verdict::complete, http_method::get, "/play", "a.example", "", "abc", true},
    {"a token that only begins like upgrade",
     "GET / HTTP/1.1\r\nHost: a\r\nUpgrade: websocket\r\nConnection: upgraded\r\n\r\n", request_verdict::complete,
     http_method::get, "/", "a"},
    {"a long target, kept in part", "GET /" + std::string(300, 'a') + " HTTP/1.1\r\nHost: a\r\n\r\n",
     request_verdict::complete, http_method::get, "/" + std::string(127, 'a'), "a"},
    {"an empty value", "GET / HTTP/1.1\r\nHost: a\r\nOrigin:\r\n\r\n", request_verdict::complete, http_method::get, "/",
     "a"},
    {"an LF alone", "GET / HTTP/1.1\nHost: a\n\n", request_verdict::malformed},
    {"a CR alone", "GET / HTTP/1.1\rHost: a\r\n\r\n", request_verdict::malformed},
    {"no version", "GET /\r\n\r\n", request_verdict::malformed},
    {"HTTP/2.0", "GET / HTTP/2.0\r\n\r\n", request_verdict::malformed},
    {"two spaces", "GET  / HTTP/1.1\r\n\r\n", request_verdict::malformed},
    {"a folded field", "GET / HTTP/1.1\r\nHost: a\r\n b\r\n\r\n", request_verdict::malformed},
    {"a field without a colon", "GET / HTTP/1.1\r\nHost a\r\n\r\n", request_verdict::malformed},
    {"a space before the colon", "GET / HTTP/1.1\r\nHost : a\r\n\r\n", request_verdict::malformed},
    {"a control character in a value", "GET / HTTP/1.1\r\nHost: a\x01\r\n\r\n", request_verdict::malformed},
    {"a field it keeps, twice", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", request_verdict::malformed},
    // RFC 9112 and 9110: what is to be refused with 400, and what is to be served.
    {"a length that is no number", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: abc\r\n\r\n",
     request_verdict::malformed},
    {"a negative length", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: -1\r\n\r\n", request_verdict::malformed},
    {"two lengths", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",
     request_verdict::malformed},
    {"a length", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 007\r\n\r\n", request_verdict::complete,
     http_method::other, "/", "a"},
    {"codings that do not end in chunked", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n",
     request_verdict::malformed},
    {"chunked, then another coding",
     "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n\r\n",
     request_verdict::malformed},
    {"codings that end in chunked", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip, Chunked\r\n\r\n",
     request_verdict::complete, http_method::other, "/", "a"},
    {"a host with a space", "GET / HTTP/1.1\r\nHost: a b\r\n\r\n", request_verdict::malformed},
    {"a host with a user", "GET / HTTP/1.1\r\nHost: u@h\r\n\r\n", request_verdict::malformed},
    {"a host with a path", "GET / HTTP/1.1\r\nHost: h/x\r\n\r\n", request_verdict::malformed},
    {"a port that is no number", "GET / HTTP/1.1\r\nHost: h:99999x\r\n\r\n", request_verdict::malformed},
    {"a host past ASCII", "GET / HTTP/1.1\r\nHost: h\xc3\xa9\r\n\r\n", request_verdict::malformed},
    {"a host of 300 bytes", "GET / HTTP/1.1\r\nHost: " + std::string(300, 'h') + "\r\n\r\n",
     request_verdict::malformed},
    {"an IPv6 host and a port", "GET / HTTP/1.1\r\nHost: [2001:db8::1]:8474\r\n\r\n", request_verdict::complete,
     http_method::get, "/", "[2001:db8::1]:8474"},
    {"a host with every kind of character", "GET / HTTP/1.1\r\nHost: a-b.c_d~e%41!$&'()*+,;=\r\n\r\n",
     request_verdict::complete, http_method::get, "/", "a-b.c_d~e%41!$&'()*+,;="},
    {"the absolute form, whose authority names the host", "GET HTTP://h.example/play?x HTTP/1.1\r\nHost: other\r\n\r\n",
     request_verdict::complete, http_method::get, "/play?x", "h.example"},
    {"the absolute form of the root", "GET http://h.example:8474 HTTP/1.1\r\nHost: h.example:8474\r\n\r\n",
     request_verdict::complete, http_method::get, "/", "h.example:8474"},
    {"the absolute form with a user", "GET http://u@h/ HTTP/1.1\r\nHost: h\r\n\r\n", request_verdict::malformed},
    {"an upgrade asked for over two lines",
     "GET /play HTTP/1.1\r\nHost: a\r\nConnection: keep-alive\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n",
     request_verdict::complete, http_method::get, "/play", "a", "", "", true},
    {"an upgrade at the end of a long list",
     "GET /play HTTP/1.1\r\nHost: a\r\nUpgrade: websocket\r\nConnection: " + std::string(30, 'x') + ", " +
         std::string(40, 'y') + ", keep-alive, Upgrade\r\n\r\n",
     request_verdict::complete, http_method::get, "/play", "a", "", "", true},
    {"empty lines before the request line", "\r\n\r\nGET / HTTP/1.1\r\nHost: a\r\n\r\n", request_verdict::complete,
     http_method::get, "/", "a"},
    {"a field it skips, twice", "GET / HTTP/1.1\r\nHost: a\r\nAccept: a\r\nAccept: b\r\n\r\n",
     request_verdict::complete, http_method::get, "/", "a"},
    {"not HTTP at all", std::string("\x16\x03\x01\x02\x00", 5), request_verdict::malformed},
    {"a request line of 16 KiB", "GET /" + std::string(16384, 'a') + " HTTP/1.1\r\n\r\n", request_verdict::too_long},
    {"fields past the limit", "GET / HTTP/1.1\r\n" + std::string(200, 'x') + ": " + std::string(8000, 'y') + "\r\n\r\n",
     request_verdict::too_long},
};

// Feeds the input to a fresh reader in the pieces the cutting gives, so nothing carries over from
// one way of cutting to the next. It returns the reader for its verdict and kept values, and sets
// used to the count of bytes taken.
http_request_reader read_cut(std::string_view input, const cutting& way, std::size_t& used) {
    http_request_reader reader;
    // The second callback tells feed_cut when the reader has decided, whether it accepted or
    // refused, so that feeding can end there.
    used = feed_cut(
        input, way, [&](std::string_view piece) { return read_request_head(reader, piece); },
        [&] { return reader.verdict != request_verdict::incomplete; });
    return reader;
}

class request_heads : public testing::TestWithParam<head_case> {};

// The result must not depend on where the input happens to be divided, as it may be anywhere when
// it comes from a socket.
TEST_P(request_heads, read_whole_byte_by_byte_and_split_anywhere) {
    const head_case& c = GetParam();
    // What follows the head is never taken.
    const std::string input = c.head + "after";
    // The cuts are made over the head and the bytes after it together, so the end of the head may
    // fall inside a piece.
    std::vector<cutting> ways = ways_to_cut(input.size());
    if (input.size() > 1000) {
        // Splitting the 16 KiB request line at each of its roughly 16,000 positions would read
        // some 270 million bytes. This relies on ways_to_cut listing the whole and the byte by
        // byte way first.
        ways.resize(3);  // whole, byte by byte, and one split
    }
    for (const cutting& way : ways) {
        std::size_t used = 0;
        const http_request_reader read = read_cut(input, way, used);
        // Stops the test on a mismatch, since the kept values mean nothing under the wrong
        // verdict.
        ASSERT_EQ(read.verdict, c.verdict) << way.name;
        // A refusal may come before the end of the head, so only an upper bound holds for all
        // rows.
        EXPECT_LE(used, c.head.size()) << way.name;
        if (c.verdict != request_verdict::complete) {
            continue;
        }
        // "GET / HTTP/1.0" and its two CRLFs make 18 bytes; with "after" the input is 23, and
        // exactly 18 must be used.
        EXPECT_EQ(used, c.head.size()) << way.name;
        EXPECT_EQ(read.method, c.method);
        EXPECT_EQ(read.target.view(), c.target);
        EXPECT_EQ(read.host.view(), c.host);
        EXPECT_EQ(read.origin.view(), c.origin);
        EXPECT_EQ(read.websocket_key.view(), c.key);
        // The reader notes the two fields separately, and only both together ask for an upgrade.
        EXPECT_EQ(read.upgrade_to_websocket && read.connection_upgrade, c.upgrade);
    }
}

// Tries proper prefixes only, from the empty one up: for an 18-byte head, lengths 0 to 17, the
// last lacking just the final LF.
TEST_P(request_heads, cut_short_anywhere_is_incomplete_or_already_refused) {
    const head_case& c = GetParam();
    // Only the two rows expected to be too long exceed 1000 bytes, so heads that should complete
    // are still cut at each byte. The 16402-byte one is tried at 170 lengths, from 0 to 16393.
    const std::size_t step = c.head.size() > 1000 ? 97 : 1;
    for (std::size_t length = 0; length < c.head.size(); length += step) {
        std::size_t used = 0;
        // No cut points, so the prefix goes in as one piece. used is required by read_cut but not
        // checked here.
        const http_request_reader read = read_cut(std::string_view(c.head).substr(0, length), {"whole", {}}, used);
        if (c.verdict == request_verdict::complete) {
            // Accepting early would mean acting on a request whose remaining fields had not
            // arrived.
            EXPECT_EQ(read.verdict, request_verdict::incomplete) << "cut at " << length;
        } else {
            // An early refusal must already be the final one: a head that ends as too long may not
            // pass through malformed on the way.
            EXPECT_TRUE(read.verdict == request_verdict::incomplete || read.verdict == c.verdict) << length;
        }
    }
}

// The rows are numbered in the test names, because their own names hold spaces and punctuation
// that GoogleTest does not allow there.
INSTANTIATE_TEST_SUITE_P(table, request_heads, testing::ValuesIn(head_cases));

}  // namespace
