#pragma once

// Every connection's deadline, found in one place: each phase has one fixed
// length (phase_lengths.hpp), so that the table's queue of each phase, in
// the order connections entered it, holds the nearest deadline at its head.

#include <cstdint>

#include "phase_lengths.hpp"

struct connection_core;

// Closes every connection whose phase has run out of time. The core keeps
// the earliest deadline as connections enter their phases (its
// earliest_due_ms, -1 for none), so that a turn with none due costs
// nothing; a connection closed before its deadline leaves it early, and the
// turn that wakes for it finds the next.
void close_overdue(connection_core& core, std::int64_t now_ms);

// The earliest deadline, found at the head of each phase's queue.
std::int64_t earliest_deadline_ms(const connection_core& core);
