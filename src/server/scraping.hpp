#pragma once

// The operator's scrapes: a minimal HTTP/1.1 server on the metrics
// listeners alone. GET /metrics (and HEAD) answers the exposition; any
// other path is 404, any other method 405; a head longer than
// longest_request_head is refused (431), one not whole within the deadline
// is closed; every answer closes its connection, after a lingering close.
// Scrapes have slots of their own, and descriptors set aside for them: a
// flood of players never keeps an operator out, and a connection to the
// metrics port never takes a player's place. One descriptor more than the
// slots is set aside, so that a newcomer can always be accepted; when
// every scrape slot is taken, the oldest scrape then makes room for it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "http_answer.hpp"
#include "http_request.hpp"

inline constexpr std::size_t scrape_slots = 8;
inline constexpr std::size_t scrape_descriptors = scrape_slots + 1;
inline constexpr std::int64_t scrape_deadline_ms = 5000;  // from the accept to the close
inline constexpr std::size_t longest_exposition = 32768;

struct scrape {
    enum class phase : std::uint8_t { free, reading, answering, lingering };
    phase now = phase::free;
    int descriptor = -1;
    std::int64_t began_ms = 0;
    http_request_reader request;
    http_answer_head head;
    std::span<const char> body;  // within the pool's room for this slot
    std::size_t written = 0;     // of the head and the body
};

struct scrape_pool {
    std::array<scrape, scrape_slots> each{};
    std::span<char> bodies;  // longest_exposition for each slot
};

struct server;

std::size_t open_scrapers(const scrape_pool& scrapers);

// A connection just accepted on a metrics listener.
void welcome_scraper(server& serving, int descriptor, std::int64_t now_ms);

// Goes on with scrape `which`, which epoll says is ready for `events`.
void serve_scraper(server& serving, std::size_t which, std::uint32_t events, std::int64_t now_ms);

// Closes the scrapes whose time has run out, and tells when the next one's
// will (-1: none).
void close_overdue_scrapers(server& serving, std::int64_t now_ms);
std::int64_t next_scrape_deadline_ms(const server& serving);
