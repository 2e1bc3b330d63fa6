#pragma once

// The dialogue over a WebSocket (RFC 6455), once a request on a web
// listener has asked for it: the handshake's answer, then the server's
// bytes in text frames, the payload of the client's data frames taken as
// input, as if typed. A ping gets its pong, between frames and before the
// close frame. Every session ends with a close frame that says why, its
// code and its reason, the reason's own words (vocabulary.hpp): 1000 for
// the answer (or the client's own close frame), 1002 for a frame that
// breaks the protocol and 1009 for one too long, 1008 for a phase that ran
// out of time, 1001 for a server stopping at once, 1013 for a session the
// server closed to make room. Nothing follows the close frame.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "read_selection.hpp"
#include "vocabulary.hpp"
#include "websocket_frames.hpp"

struct connection_core;

// A session in a browser once it plays.
struct web_play {
    websocket_accept accept{};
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
    std::uint32_t pong_written = 0;
};

// Starts the play on `slot`, its handshake's accept value made. `rest`, what
// followed the request's head, is its first frames, taken before anything
// is written: the handshake's answer and the opening go out together, and
// with them the answer and its close frame when the number was in them.
void start_play(connection_core& core, std::uint32_t slot, web_play& play, std::span<char> rest, std::int64_t now_ms);

// Goes on with it, as epoll says it is ready for `events`: room to write
// (EPOLLOUT), or what came.
void serve_play(connection_core& core, std::uint32_t slot, web_play& play, std::uint32_t events, std::int64_t now_ms);

// Its close frame for `reason`, when the server closes it before its end
// and nothing is half written; nothing otherwise.
std::string_view close_play(connection_core& core, std::uint32_t slot, web_play& play, close_reason reason);
