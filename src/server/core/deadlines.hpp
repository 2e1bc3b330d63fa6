#pragma once

// Every connection's deadline, found in one place: each phase has one fixed
// length, so that the table's queue of each phase, in the order connections
// entered it, holds the nearest deadline at its head.

#include <cstdint>

#include "vocabulary.hpp"

struct connection_core;

// The deadline of each phase, from the moment a connection enters it.
inline constexpr std::int64_t header_deadline_ms = 5000;   // from the accept, behind a balancer
inline constexpr std::int64_t request_deadline_ms = 5000;  // from the accept, or the header
inline constexpr std::int64_t number_deadline_ms = 60000;  // from the accept, the header or the upgrade
inline constexpr std::int64_t answer_deadline_ms = 10000;  // from the number
inline constexpr std::int64_t linger_deadline_ms = 5000;   // from the end of the output
inline constexpr std::int64_t scrape_deadline_ms = 5000;   // from the accept to the close

std::int64_t phase_length_ms(session_phase which);

// Closes every connection whose phase has run out of time, and tells when
// the loop must next look (-1: never). The core keeps the earliest deadline
// as connections enter their phases, so that a turn with none due costs
// nothing; a connection closed before its deadline leaves it early, and the
// turn that wakes for it finds the next.
void close_overdue(connection_core& core, std::int64_t now_ms);
std::int64_t next_deadline_ms(const connection_core& core);

// The earliest deadline, found at the head of each phase's queue.
std::int64_t earliest_deadline_ms(const connection_core& core);
