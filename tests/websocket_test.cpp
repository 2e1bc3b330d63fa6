// The WebSocket protocol on its own: the handshake's accept value against
// RFC 6455's example and others, and the reading of a client's frames,
// whole, byte by byte and split at every point.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pieces.hpp"
#include "websocket_client.hpp"
#include "websocket_frames.hpp"

namespace {

TEST(accept_value, is_base64_of_sha1_of_the_key_and_rfc_6455s_guid) {
    const std::vector<std::pair<std::string_view, std::string_view>> handshakes = {
        {example_key, example_accept},  // RFC 6455's own example
        {"x3JJHMbDL1EzLkh9GBhXDw==", "HSmrc0sMlYUkAGmm5OPpG2HaGWk="},
        {"AAAAAAAAAAAAAAAAAAAAAA==", "ICX+Yqv66kxgM0FcWaLWlFLwTAI="},
    };
    for (const auto& [key, accept] : handshakes) {
        // The result is held in a local because the view made from it on the next line needs its
        // bytes to stay alive.
        const websocket_accept computed = accept_value_of(key);
        EXPECT_EQ(std::string_view(computed.data(), computed.size()), accept) << key;
    }
}

// ---------------------------------------------------------------------------
// A client's frames.

struct frames_case {
    // Printed by PrintTo when a case fails, so it should tell the cases apart.
    std::string name;
    std::string bytes;
    // The reader's verdict once the input is used up or the reader has stopped. A value of reading
    // means nothing was wrong so far, even if a frame is still incomplete.
    frames_verdict verdict;
    // Includes what was delivered before an error: text "1\xff\n" ends in not_utf8 but still
    // yields "1".
    std::string data;  // the data payload, joined
    bool pong_due = false;
    std::string ping{};  // the payload kept for the pong
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// frames_case. Without it, a failure would show the case as raw bytes.
void PrintTo(const frames_case& c, std::ostream* out) {
    *out << c.name;
}

// These are the values of the low four bits of a frame's first byte. Those from 0x8 up are control
// frames, which may arrive between the fragments of a message but may not be fragmented
// themselves.
constexpr std::uint8_t text = 0x1;
constexpr std::uint8_t binary = 0x2;
constexpr std::uint8_t continuation = 0x0;
constexpr std::uint8_t close_opcode = 0x8;
constexpr std::uint8_t ping = 0x9;
constexpr std::uint8_t pong = 0xA;

// A frame whose first byte is `first`, as given, with a masked payload.
std::string frame_with_first_byte(std::uint8_t first, std::string_view payload) {
    // Only the first byte is replaced, so length, mask and payload stay well formed and a refusal
    // can be due to that byte alone. For example, 0x81 | 0x40 is a final text frame with one
    // reserved bit set.
    std::string frame = client_frame(text, payload);
    frame[0] = static_cast<char>(first);
    return frame;
}

// The expected data must hold for every way of cutting, so it fixes exactly where delivery stops.
// The surrogate row yields "\xed", because that byte can start a valid character and only the
// following 0xa0 rules it out; 0xc0 can start none, so the overlong row yields nothing. In the row
// with one and a half pings, the second frame is 12 bytes long and is cut to 9, leaving 3 of its 6
// payload bytes; the kept ping must still be "AAAA". Masks are random, so no expectation may
// depend on the masked bytes.
const std::vector<frames_case> frames_cases = {
    {"one text frame", client_frame(text, "2\n"), frames_verdict::reading, "2\n"},
    {"a binary frame", client_frame(binary, "3\n"), frames_verdict::reading, "3\n"},
    {"a frame a byte", framed("  +2\n", framing::a_frame_a_byte), frames_verdict::reading, "  +2\n"},
    {"three fragments", framed("5738\n", framing::three_fragments), frames_verdict::reading, "5738\n"},
    {"a ping amid the fragments",
     client_frame(text, "57", false) + client_frame(ping, "are you there?") + client_frame(continuation, "38\n"),
     frames_verdict::reading, "5738\n", true, "are you there?"},
    {"a whole ping and the start of the next", client_frame(ping, "AAAA") + client_frame(ping, "BBBBBB").substr(0, 9),
     frames_verdict::reading, "", true, "AAAA"},
    {"two pings, the later one kept", client_frame(ping, "AAAA") + client_frame(ping, "BB"), frames_verdict::reading,
     "", true, "BB"},
    {"a pong, unasked", client_frame(pong, "x") + client_frame(text, "1"), frames_verdict::reading, "1"},
    {"an empty frame", client_frame(text, "") + client_frame(text, "1"), frames_verdict::reading, "1"},
    {"the 16-bit length", client_frame(text, std::string(300, ' ') + "3"), frames_verdict::reading,
     std::string(300, ' ') + "3"},
    {"a data frame of 8 KiB", client_frame(text, std::string(8192, '7')), frames_verdict::reading,
     std::string(8192, '7')},
    {"a close", client_frame(text, "1") + client_frame(close_opcode, "\x03\xe8") + client_frame(text, "2"),
     frames_verdict::closed, "1"},
    {"unmasked", client_frame(text, "1", true, false), frames_verdict::protocol_error, ""},
    {"a reserved bit", frame_with_first_byte(0x81 | 0x40, "1"), frames_verdict::protocol_error, ""},
    {"a reserved opcode", frame_with_first_byte(0x83, "1"), frames_verdict::protocol_error, ""},
    {"a reserved control opcode", frame_with_first_byte(0x8B, ""), frames_verdict::protocol_error, ""},
    {"a control frame of 126 bytes", client_frame(ping, std::string(126, 'p')), frames_verdict::protocol_error, ""},
    {"a fragmented ping", client_frame(ping, "p", false), frames_verdict::protocol_error, ""},
    {"a continuation out of place", client_frame(continuation, "1"), frames_verdict::protocol_error, ""},
    {"a new message amid one", client_frame(text, "1", false) + client_frame(text, "2"), frames_verdict::protocol_error,
     "1"},
    {"a 64-bit length", std::string("\x81\xff\x00\x00\x00\x01\x00\x00\x00\x00", 10), frames_verdict::reading, ""},
    {"a 64-bit length past 2^63", std::string("\x81\xff\x80\x00\x00\x00\x00\x00\x00\x00", 10),
     frames_verdict::protocol_error, ""},
    // RFC 6455, 5.5.1 and 7.4: a close's body is empty, or a code a peer may
    // send and a reason in UTF-8.
    {"a close without a body", client_frame(close_opcode, ""), frames_verdict::closed, ""},
    {"a close with a 1-byte body", client_frame(close_opcode, "\x03"), frames_verdict::protocol_error, ""},
    {"a close with code 999", client_frame(close_opcode, "\x03\xe7"), frames_verdict::protocol_error, ""},
    {"a close with code 1004", client_frame(close_opcode, "\x03\xec"), frames_verdict::protocol_error, ""},
    {"a close with code 1005", client_frame(close_opcode, "\x03\xed"), frames_verdict::protocol_error, ""},
    {"a close with code 1006", client_frame(close_opcode, "\x03\xee"), frames_verdict::protocol_error, ""},
    {"a close with code 1015", client_frame(close_opcode, "\x03\xf7"), frames_verdict::protocol_error, ""},
    {"a close with code 2999", client_frame(close_opcode, "\x0b\xb7"), frames_verdict::protocol_error, ""},
    {"a close with code 5000", client_frame(close_opcode, "\x13\x88"), frames_verdict::protocol_error, ""},
    {"a close with code 1014", client_frame(close_opcode, "\x03\xf6"), frames_verdict::closed, ""},
    {"a close with code 3000 and a reason",
     client_frame(close_opcode,
                  "\x0b\xb8"
                  "bye \xc3\xa9"),
     frames_verdict::closed, ""},
    {"a close with code 4999", client_frame(close_opcode, "\x13\x87"), frames_verdict::closed, ""},
    {"a close whose reason is not UTF-8", client_frame(close_opcode, "\x03\xe8\xff"), frames_verdict::not_utf8, ""},
    // 8.1: a text message is UTF-8, checked as it comes, across fragments.
    {"text that is not UTF-8", client_frame(text, "1\xff\n"), frames_verdict::not_utf8, "1"},
    {"UTF-8 across fragments", client_frame(text, "\xe2\x82", false) + client_frame(continuation, "\xac\n"),
     frames_verdict::reading, "\xe2\x82\xac\n"},
    {"UTF-8 that stops being so across fragments",
     client_frame(text, "\xe2\x82", false) + client_frame(continuation, "(\n"), frames_verdict::not_utf8, "\xe2\x82"},
    {"a message that ends within a character", client_frame(text, "\xe2\x82"), frames_verdict::not_utf8, "\xe2\x82"},
    {"an overlong form", client_frame(text, "\xc0\xaf"), frames_verdict::not_utf8, ""},
    {"a surrogate", client_frame(text, "\xed\xa0\x80"), frames_verdict::not_utf8, "\xed"},
    {"past U+10FFFF", client_frame(text, "\xf4\x90\x80\x80"), frames_verdict::not_utf8, "\xf4"},
    {"the last code point", client_frame(text, "\xf4\x8f\xbf\xbf"), frames_verdict::reading, "\xf4\x8f\xbf\xbf"},
    {"binary data need not be UTF-8", client_frame(binary, "\xff\n"), frames_verdict::reading, "\xff\n"},
};

// What one reading produced, in the same terms as frames_case. The strings are copies, because the
// reader they come from ends with read_cut.
struct frames_outcome {
    frames_verdict verdict;
    std::string data;
    bool pong_due;
    std::string ping;
};

// Feeds the whole input to a single reader in the pieces that way describes. Whatever a cut leaves
// half read, such as a header, a mask or a UTF-8 character, has to be carried in that reader from
// one piece to the next.
frames_outcome read_cut(const std::string& input, const cutting& way) {
    frame_reader reader;
    std::string data;
    feed_cut(
        input, way,
        [&](std::string_view piece) {
            // read_frames leaves the unmasked payload at the front of the buffer it is given, so
            // it needs a writable copy; the piece itself is a read-only view.
            std::string copy(piece);
            const frames_read read = read_frames(reader, copy);
            // Two different counts come back: data is how many payload bytes now stand at the
            // front, used is how much input was consumed. Headers and masks count towards the
            // second only.
            data += copy.substr(0, read.data);
            return read.used;
        },
        [&] { return reader.verdict != frames_verdict::reading; });
    // The ping is taken only when a pong is due, so a case without one compares against an empty
    // string.
    return {reader.verdict, data, reader.pong_due,
            std::string(reader.ping.data(), reader.pong_due ? reader.ping_length : 0)};
}

// Empty, as it serves only to give the parameterized test its parameter type.
class client_frames : public testing::TestWithParam<frames_case> {};

// The same bytes must give the same outcome however they are cut, so each case is read again with
// a fresh reader for each way.
TEST_P(client_frames, read_whole_byte_by_byte_and_split_anywhere) {
    const frames_case& c = GetParam();
    std::vector<cutting> ways = ways_to_cut(c.bytes.size());
    // Reading a long input once for every split point grows with the square of its size. The 8 KiB
    // frame is 8200 bytes with its header and mask, so it gets just the first three ways, which
    // makes the order of ways_to_cut matter here. The 309 bytes of the 16-bit length case are
    // still cut in all ways.
    if (c.bytes.size() > 1000) {
        ways.resize(3);
    }
    for (const cutting& way : ways) {
        const frames_outcome read = read_cut(c.bytes, way);
        // A wrong verdict ends the case at once, since the remaining comparisons would mostly
        // repeat the same failure. The others carry on, and way.name tells which cut went wrong.
        ASSERT_EQ(read.verdict, c.verdict) << way.name;
        EXPECT_EQ(read.data, c.data) << way.name;
        EXPECT_EQ(read.pong_due, c.pong_due) << way.name;
        EXPECT_EQ(read.ping, c.ping) << way.name;
    }
}

INSTANTIATE_TEST_SUITE_P(table, client_frames, testing::ValuesIn(frames_cases));

TEST(server_frames, heads_of_every_length_form) {
    // The sizes are spelled out because these heads contain zero bytes, at which a view made from
    // a plain literal would end. The second byte has its top bit clear, as a server's frames are
    // unmasked.
    EXPECT_EQ(head_of_frame(0x1, 0).view(), std::string_view("\x81\x00", 2));
    EXPECT_EQ(head_of_frame(0x1, 125).view(), std::string_view("\x81\x7d", 2));
    // The first 0x7e announces a 16-bit length and the last one is the length itself, 126. This is
    // the smallest size that needs the longer form.
    EXPECT_EQ(head_of_frame(0x1, 126).view(), std::string_view("\x81\x7e\x00\x7e", 4));
    // 583 is 2 * 256 + 71, hence 0x02 0x47; two unequal, nonzero bytes would show up a swapped
    // order.
    EXPECT_EQ(head_of_frame(0x1, 583).view(), std::string_view("\x81\x7e\x02\x47", 4));
}

}  // namespace
