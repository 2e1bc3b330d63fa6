#pragma once

// How long a connection may stay in each phase, from the moment it enters it.

#include <cstdint>

#include "vocabulary.hpp"

inline constexpr std::int64_t header_deadline_ms = 5000;   // from the accept, behind a balancer
inline constexpr std::int64_t request_deadline_ms = 5000;  // from the accept, or the header
inline constexpr std::int64_t number_deadline_ms = 60000;  // from the accept, the header or the upgrade
inline constexpr std::int64_t answer_deadline_ms = 10000;  // from the number
inline constexpr std::int64_t linger_deadline_ms = 5000;   // from the end of the output
inline constexpr std::int64_t scrape_deadline_ms = 5000;   // from the accept to the close

constexpr std::int64_t phase_length_ms(session_phase which) {
    switch (which) {
    case session_phase::awaiting_header:
        return header_deadline_ms;
    case session_phase::awaiting_request:
        return request_deadline_ms;
    case session_phase::awaiting_number:
        return number_deadline_ms;
    case session_phase::answering:
        return answer_deadline_ms;
    case session_phase::lingering:
        return linger_deadline_ms;
    case session_phase::scraping:
        return scrape_deadline_ms;
    case session_phase::free:
        break;
    }
    return -1;
}
