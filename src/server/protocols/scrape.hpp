#pragma once

// The operator's scrapes: a minimal HTTP/1.1 server on the metrics
// listeners, answering the exposition, /-/healthy and /-/ready as
// pennonryd(8) tells, every answer closing its connection. Scrapes are held
// apart from the players, on descriptors set aside for them (one more than
// their places, so that a newcomer can always be taken in, the oldest then
// making room): a flood of players never keeps an operator out, and a
// connection to the metrics port never takes a player's place.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "exposition.hpp"
#include "handler.hpp"
#include "http_answer.hpp"
#include "http_request.hpp"

inline constexpr std::uint32_t scrape_slots = 8;
inline constexpr std::size_t scrape_descriptors = scrape_slots + 1;
inline constexpr std::size_t longest_exposition = 32768;

// A scrape in progress, with the room for its answer.
struct scrape {
    http_request_reader request;
    http_answer_head head;
    std::size_t body_length = 0;
    bool refused = false;  // its request refused for a fault of its own: a protocol fault
    bool sent = false;     // its answer has gone
    std::array<char, longest_exposition> body;
};

struct scrape_shared {
    refusal_answers refusals{};
    process_facts process;
    const connection_core* server = nullptr;
};

// Its entry points (core/handler.hpp).
extern const protocol_handler scrape_handler;
