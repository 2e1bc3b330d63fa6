#pragma once

// The operator's scrapes: a minimal HTTP/1.1 server on the metrics
// listeners (pennonryd(8) tells its paths), held apart from the players on
// descriptors set aside, one more than their places: a flood of players
// never keeps an operator out, nor a scrape a player.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "exposition.hpp"
#include "handler.hpp"
#include "http.hpp"

inline constexpr std::uint32_t scrape_slots = 8;
inline constexpr std::size_t longest_exposition = 32768;

// A scrape in progress, with the room for its answer.
struct scrape {
    http_request_reader request;
    http_answer_head head;
    std::size_t body_length = 0;
    bool sent = false;  // its answer has gone
    std::array<char, longest_exposition> body;
};

struct scrape_shared {
    refusal_answers refusals{};
    process_facts process;
    const connection_core* server = nullptr;
};

// Its entry points (core/handler.hpp).
extern const protocol_handler scrape_handler;
