// Each protocol on its own, with bytes alone: handed what a client sends,
// whole and in pieces of every size, it says the same bytes back and ends
// the same way, with no socket anywhere.

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "connections.hpp"
#include "expected_output.hpp"
#include "handlers.hpp"
#include "websocket_client.hpp"

namespace {

// What a protocol said back to one client's bytes.
struct exchange_end {
    // The bytes of every round joined in order, so the rounds themselves leave no trace here.
    std::string output;
    // The reply of the latest call, `opened` at first and then each `take`.
    protocol_reply last;
};

// Memory for a protocol's state, aligned as any state needs.
std::vector<std::max_align_t> room_for(std::size_t bytes) {
    // The division rounds down and the one added covers the remainder: with 32-byte elements, 100
    // bytes give 3 + 1 elements, 128 bytes. A size of zero still gives one element, so `data()`
    // points at real memory.
    return std::vector<std::max_align_t>(bytes / sizeof(std::max_align_t) + 1);
}

// Hands `handler` `input` in pieces of `piece` bytes, then the end of it
// when `finished`, writing out each round of its output as the core would.
exchange_end drive(const protocol_handler& handler, std::string_view input, std::size_t piece, bool finished) {
    // One core serves every run, and being static it outlives each handler state that is given its
    // address.
    static const connection_core server{};
    // Both buffers are new for each run, so no state carries over from one piece size to the next.
    // `call` holds bare pointers into them, so they must stay in place until the last call.
    std::vector<std::max_align_t> own = room_for(handler.bytes_per_connection);
    std::vector<std::max_align_t> shared = room_for(handler.shared_bytes);
    const protocol_call call{reinterpret_cast<std::byte*>(own.data()), reinterpret_cast<std::byte*>(shared.data())};
    // A handler may have no `prepare`; where it has one, it runs before `opened`.
    if (handler.prepare != nullptr) {
        handler.prepare(call, {.server = &server, .origins = {}});
    }
    exchange_end end{.output = {}, .last = handler.opened(call)};
    // Rounds are taken until one comes back empty. The pieces are views, so their bytes are copied
    // before `sent` lets the handler move on.
    const auto write_out = [&] {
        for (output_pieces round = handler.output(call); round.count > 0; round = handler.output(call)) {
            for (const std::string_view one : round.view()) {
                end.output += one;
            }
            handler.sent(call);
        }
    };
    // What a protocol says before it has any input is collected first.
    write_out();
    // The second condition lets a finished input of no bytes reach `take` once, with an empty
    // piece. It also gives one more empty call when the pieces end exactly at the input's end and
    // the protocol is not done yet.
    for (std::size_t at = 0; !end.last.done && (at < input.size() || (finished && at == input.size())); at += piece) {
        // The copy lives for one turn of the loop, so a handler may not count on a piece after the
        // output that follows it.
        std::string bytes(input.substr(at, piece));
        // The end is told together with the last bytes: "3" in pieces of 7 arrives in one call
        // that is also the last.
        end.last = handler.take(call, bytes, finished && at + piece >= input.size());
        write_out();
    }
    return end;
}

// The frame's second byte, 0x7d, gives a length of 125, the largest that fits there, so the
// opening must be exactly 125 bytes long.
std::string handshake_and_opening() {
    return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
           std::string(example_accept) + "\r\n\r\n\x81\x7d" + std::string(expected::opening);
}

// The 126 says that a two-byte length follows, high byte first: 300 bytes give 0x01 0x2c. This
// form fits texts of 126 to 65535 bytes.
std::string text_frame(std::string_view text) {
    return std::string{'\x81', 126, static_cast<char>(text.size() >> 8U), static_cast<char>(text.size() & 0xffU)} +
           std::string(text);
}

// The payload is the code and then the reason: 1000 with "answered" gives length 10 and code bytes
// 0x03 0xe8. The length has to stay within 125, so a reason has at most 123 bytes.
std::string close_frame(std::uint16_t code, std::string_view reason) {
    return std::string{'\x88', static_cast<char>(2 + reason.size()), static_cast<char>(code >> 8U),
                       static_cast<char>(code & 0xffU)} +
           std::string(reason);
}

TEST(protocols, say_the_same_whole_or_in_pieces_with_bytes_alone) {
    const std::string play = upgrade_request("/play", "h", "");
    struct exchange {
        std::string name;
        protocol speaks;
        std::string input;
        bool finished;
        std::string output;
        close_reason reason;
    };
    // "3" has no newline, so only the end of input completes it, while "+2" is complete at its
    // newline and "more" changes nothing. The unmasked frame is refused after the handshake and
    // opening have gone out, so both are still expected.
    const std::vector<exchange> exchanges = {
        {"a number", protocol::dialogue, "  +2\nmore", false, expected::session(expected::xorway),
         close_reason::answered},
        {"input that ends first", protocol::dialogue, "3", true, expected::session(expected::andway),
         close_reason::answered},
        {"nothing", protocol::dialogue, "", true, expected::session(expected::rebuke), close_reason::answered},
        {"a number in frames", protocol::web, play + framed("2\n", framing::three_fragments), false,
         handshake_and_opening() + text_frame(expected::xorway) + close_frame(1000, "answered"),
         close_reason::answered},
        {"the end of its input", protocol::web, play + framed("3", framing::one_frame), true,
         handshake_and_opening() + text_frame(expected::andway) + close_frame(1000, "answered"),
         close_reason::answered},
        {"an unmasked frame", protocol::web, play + client_frame(0x1, "1\n", true, false), false,
         handshake_and_opening() + close_frame(1002, "protocol_fault"), close_reason::protocol_fault},
        {"a request cut short", protocol::web, "GET / HTTP/1.1\r\nHo", true, "", close_reason::peer_gone},
        {"a scrape cut short", protocol::metrics, "GET /-/healthy HTTP/1.1\r\n", true, "", close_reason::peer_gone},
    };
    for (const exchange& e : exchanges) {
        // The last size hands over everything at once; the one added keeps it above zero for the
        // empty input, where a step of zero would never move the loop in `drive` on.
        for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, e.input.size() + 1}) {
            SCOPED_TRACE(e.name + " in pieces of " + std::to_string(piece));
            const exchange_end end = drive(*protocol_handlers[index_of(e.speaks)], e.input, piece, e.finished);
            EXPECT_EQ(end.output, e.output);
            EXPECT_TRUE(end.last.done);
            EXPECT_EQ(end.last.reason, e.reason);
        }
    }
}

TEST(protocols, answer_a_request_in_one_round_whole_or_in_pieces) {
    struct asked {
        protocol speaks;
        std::string request;
        std::string status_line;
        close_reason reason;
    };
    const std::vector<asked> requests = {
        {protocol::web, "GET / HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 200 OK", close_reason::answered},
        {protocol::web, "GET /play HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 426 Upgrade Required",
         close_reason::protocol_fault},
        {protocol::metrics, "GET /-/healthy HTTP/1.0\r\n\r\n", "HTTP/1.1 200 OK", close_reason::answered},
        {protocol::metrics, "POST /metrics HTTP/1.0\r\n\r\n", "HTTP/1.1 405 Method Not Allowed",
         close_reason::protocol_fault},
    };
    for (const asked& a : requests) {
        for (const std::size_t piece : {std::size_t{1}, a.request.size()}) {
            SCOPED_TRACE(a.request + " in pieces of " + std::to_string(piece));
            // The end of input is never told here, so the answer must come from the request alone.
            const exchange_end end = drive(*protocol_handlers[index_of(a.speaks)], a.request, piece, false);
            // Only the status line is compared; with no line end in the output, `find` gives
            // `npos` and all of it is.
            EXPECT_EQ(end.output.substr(0, end.output.find("\r\n")), a.status_line);
            EXPECT_EQ(end.last.reason, a.reason);
            EXPECT_EQ(end.last.phase, a.speaks == protocol::web ? session_phase::answering : session_phase::scraping);
        }
    }
}

}  // namespace
