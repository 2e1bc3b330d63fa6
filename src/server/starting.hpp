#pragma once

// Taking the process over for serving: its signals and descriptors, its
// log, the memory of its connections laid out once, each protocol's state,
// then its sandbox and its first log line.

#include <cstdint>

#include "listeners.hpp"
#include "serving.hpp"
#include "serving_options.hpp"

inline constexpr std::uint32_t max_connection_slots = 65536;

// Takes the process over for serving `listeners` as `options` say; returns
// what keeps it from serving.
start_problem start_server(serving_state& serving, const listener_set& listeners, const serving_options& options);
