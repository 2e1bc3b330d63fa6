#pragma once

// A player in a browser. On a web listener a connection is a session like
// any other, in the same table, with the same deadlines; it speaks HTTP/1.1
// first: GET / answers the page, GET /play with a WebSocket upgrade holds
// the dialogue in frames (web_play.hpp), and anything else is refused.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <variant>

#include "handler.hpp"
#include "http.hpp"
#include "web_play.hpp"

// What a connection on a web listener has come to.
struct web_state {
    enum class answer : std::uint8_t { none, page, refusal, play };
    answer answering = answer::none;
    http_refusal refusal{};    // when refused
    bool head_only = false;    // HEAD /: the page's head alone
    bool answer_sent = false;  // the page or the refusal
    // Its request, until its head is read; then, playing, its play.
    std::variant<http_request_reader, web_play> reading;
};

// What every connection on the web listeners shares, made once: the page's
// head, the refusals, and the origins beside the page's own that may play.
struct web_shared {
    http_answer_head page_head;
    refusal_answers refusals{};
    std::span<const std::string_view> origins;
};

// Its entry points (core/handler.hpp).
extern const protocol_handler web_handler;
