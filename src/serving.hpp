#pragma once

// Serving: one process accepts every connection on its listeners and holds
// the whole dialogue with each, from one event loop. A listening socket
// handed over stays with whoever handed it over, so that a restart of the
// server loses no connection waiting in its queue; one the server opened
// itself is closed as soon as it is asked to stop.
//
// The limits the server keeps are those of pennonry(6): a slot per
// descriptor the descriptor limit allows, at most max_sessions_per_source
// sessions from one source, room made when full, one deadline per phase of a
// session, a lingering close; a failed accept backs off and never ends the
// server; SIGTERM or SIGINT stop it once every session has ended, and a
// second one at once.

#include <cstdint>

#include "listeners.hpp"
#include "serving_options.hpp"

inline constexpr std::int64_t header_deadline_ms = 5000;   // from the accept, behind a balancer
inline constexpr std::int64_t number_deadline_ms = 60000;  // from the accept, or the header
inline constexpr std::int64_t answer_deadline_ms = 10000;  // from the number
inline constexpr std::int64_t linger_deadline_ms = 5000;   // from the end of the answer
inline constexpr std::uint32_t linger_byte_limit = std::uint32_t{1} << 20U;
inline constexpr std::uint32_t max_connection_slots = 65536;

// Serves connections from `listeners` as `options` say until told to stop,
// and returns the exit status, 0. The log reads `environment` to tell
// whether standard error is the journal.
int serve_connections(const listener_set& listeners, const serving_options& options, char** environment);
