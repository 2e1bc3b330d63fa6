#pragma once

// A player in a browser. On a web listener a connection is a session like
// any other, in the same table, with the same deadlines; it speaks HTTP/1.1
// first (behind a balancer, after its PROXY header): GET / answers the
// page, GET /play with a WebSocket upgrade holds the dialogue in frames, and
// anything else is refused. In frames, the server's bytes go out in text
// frames and the payload of the client's data frames is the input, as if
// typed; after the answer the server sends a close frame (1000) and ends
// the connection as a session ends. A ping gets its pong; a frame that
// breaks the protocol ends it with 1002, one too long with 1009.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <variant>

#include "http_answer.hpp"
#include "http_request.hpp"
#include "serving_options.hpp"
#include "websocket_frames.hpp"

// A session in a browser once it plays: the handshake's accept value, the
// client's frames, the head of the answer's frame, and a pong being sent.
struct web_play {
    websocket_accept accept{};
    frame_reader frames;
    frame_head answer_head;
    std::array<char, 2 + longest_control_payload> pong{};
    std::uint8_t pong_length = 0;
    std::uint8_t pong_written = 0;
};

// The requests refused, each with its status.
enum class web_refusal : std::uint8_t { bad_request, forbidden, not_found, not_allowed, upgrade_required, too_large };
inline constexpr std::size_t web_refusals = static_cast<std::size_t>(web_refusal::too_large) + 1;

// What a connection on a web listener has come to, beside its session.
struct web_state {
    enum class answer : std::uint8_t { none, page, refusal, play };
    answer answering = answer::none;
    web_refusal refusal{};         // when refused
    bool head_only = false;        // HEAD /: the page's head alone
    bool answered = false;         // playing, the number is read: its answer goes out
    std::uint16_t close_code = 0;  // playing, the close frame that ends the output, once decided
    // Its request, until its head is read; then, playing, its frames.
    std::variant<http_request_reader, web_play> reading;
};

// The answers the web listeners give besides the dialogue, made once.
struct web_answers {
    http_answer_head page_head;
    std::array<refusal_answer, web_refusals> refusals{};  // by web_refusal
};
void make_web_answers(web_answers& answers);

struct server;

// Starts a session on a web listener newly taken in or identified: `input`,
// what came with its PROXY header, is the start of its request.
void open_web_session(server& serving, std::uint32_t slot, std::span<char> input, std::int64_t now_ms);

// Goes on with it, as epoll says it is ready for `events`.
void serve_web_event(server& serving, std::uint32_t slot, std::uint32_t events, std::int64_t now_ms);

// Whether `origin` (an Origin field) may open a session: none (a client
// that is no browser), the page's own (the Host's, over HTTP or HTTPS), or
// one of those given with --web-origin.
bool origin_allowed(const serving_options& options, std::string_view origin, std::string_view host);
