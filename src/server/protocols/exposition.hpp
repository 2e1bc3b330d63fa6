#pragma once

// The server's counters as Prometheus reads them: the text exposition
// format 0.0.4, every family with its HELP and TYPE, a series for what can
// happen on each listener. No label holds anything a client chooses: a
// scrape costs time in the series alone, never in the connections.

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
