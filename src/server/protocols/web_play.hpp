#pragma once

// The dialogue over a WebSocket (RFC 6455), once a request on a web
// listener has asked for it: the handshake's answer, then the server's
// bytes in text frames, the payload of the client's data frames taken as
// input, as if typed. Every session ends with a close frame that says why
// (pennonryd(8) lists them), and nothing follows it. Its output goes in
// three parts, each sent whole before the next: the handshake's answer and
// the opening, the answer, the close frame; a pong goes at the start of a
// round, or just before a close frame decided with it.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "handler.hpp"
#include "read_selection.hpp"
#include "websocket_frames.hpp"

inline constexpr std::string_view handshake_start =
    "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: ";

struct web_play {
    std::array<char, handshake_start.size() + std::tuple_size_v<websocket_accept> + 4> handshake{};
    frame_reader frames;
    selection_scanner scanner;
    frame_head answer_head;
    bool answered = false;  // the number is read: its answer goes out
    bool closing = false;   // its close frame is decided
    close_reason reason{};  // once it is
    std::array<char, 4 + longest_control_payload - 2> close_frame{};
    std::uint8_t close_length = 0;
    std::array<char, 2 + longest_control_payload> pong{};
    std::uint8_t pong_length = 0;
    std::uint8_t parts_sent = 0;     // of the three parts of its output
    bool pong_first = false;         // the round going out begins with a pong
    bool pong_before_close = false;  // and it goes just before the close frame
};

// A play whose handshake answers the key of `accept`; then its entry points
// as web.cpp hands them on (core/handler.hpp); and its close frame for
// `reason`, when the server ends it with all its output written.
void begin_play(web_play& play, const websocket_accept& accept);
protocol_reply take_frames(web_play& play, std::span<char> bytes, bool finished);
output_pieces play_output(const web_play& play);
void play_sent(web_play& play);
std::string_view close_play(web_play& play, close_reason reason, bool all_written);
