#pragma once

// How long a connection may stay in each phase, from the moment it enters it.

#include <array>
#include <cstdint>

#include "vocabulary.hpp"

inline constexpr std::int64_t header_deadline_ms = 5000;   // from the accept, behind a balancer
inline constexpr std::int64_t request_deadline_ms = 5000;  // from the accept, or the header
inline constexpr std::int64_t number_deadline_ms = 60000;  // from the accept, the header or the upgrade
inline constexpr std::int64_t answer_deadline_ms = 10000;  // from the number
inline constexpr std::int64_t linger_deadline_ms = 5000;   // from the end of the output
inline constexpr std::int64_t scrape_deadline_ms = 5000;   // from the accept to the close

// By phase; free has none.
inline constexpr std::array<std::int64_t, session_phases> phase_lengths_ms = {-1,
                                                                              header_deadline_ms,
                                                                              request_deadline_ms,
                                                                              number_deadline_ms,
                                                                              answer_deadline_ms,
                                                                              linger_deadline_ms,
                                                                              scrape_deadline_ms};
static_assert(phase_lengths_ms.back() > 0);

constexpr std::int64_t phase_length_ms(session_phase which) {
    return phase_lengths_ms[index_of(which)];
}
