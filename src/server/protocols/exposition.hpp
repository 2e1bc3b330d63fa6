#pragma once

// The server's counters as Prometheus reads them: the text exposition
// format 0.0.4, every family with its HELP and TYPE. No label holds an
// address or anything a client chooses, so the series are the same few
// dozen whatever the traffic, and writing them costs time in their number
// alone, never in the number of connections.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

struct connection_core;

// What the process series read beside the connections: when it started,
// and /proc/self/statm, opened at the start.
struct process_facts {
    std::int64_t started_unix_ms = 0;
    int statm = -1;
};

inline constexpr std::string_view exposition_type = "text/plain; version=0.0.4; charset=utf-8";

// Writes every series into `room` and returns the length written; a room
// too small for them all gets as many whole lines as fit.
std::size_t write_exposition(const connection_core& core, const process_facts& process, std::span<char> room);
