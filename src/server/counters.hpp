#pragma once

// The server's record of what it has done, as an operator counts it: every
// count grows by one at the decision it counts, in one place. The log tells
// of the same decisions in words; the counts are for reading whole.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "connection_table.hpp"
#include "dialogue.hpp"
#include "serving_options.hpp"

// Each way a connection is refused, or closed before its answer by the
// server's decision.
enum class refusal : std::uint8_t {
    source_limit,           // its source already held as many sessions as it may
    made_room,              // closed to make room for a newcomer
    untrusted,              // behind a balancer: a peer outside the trusted networks
    header_invalid,         // a PROXY header that is not one
    header_not_served,      // a PROXY header for a UDP or UNIX-domain client
    header_cut_short,       // the connection ended before its PROXY header did
    no_room_before_header,  // its header incomplete while every slot held a known session
    no_descriptor,          // the descriptor limit was lowered below the connections held
    cannot_watch,           // the system would not watch it (epoll: ENOMEM, or ENOSPC at its limit on watches)
};
inline constexpr std::size_t refusals = static_cast<std::size_t>(refusal::cannot_watch) + 1;

// Where room was made: a lingering connection, or the widest group the
// closed one counted toward (the connections not yet known, the local
// clients, an IPv4 /16, an IPv6 /32).
enum class room_level : std::uint8_t { lingering, unknown, local, ipv4_16, ipv6_32 };
inline constexpr std::size_t room_levels = static_cast<std::size_t>(room_level::ipv6_32) + 1;

// The answers, told apart only as far as the menu does: the hidden message
// is one of the others.
enum class answer_kind : std::uint8_t { norway, xorway, andway, rebuke, other };
inline constexpr std::size_t answer_kinds = static_cast<std::size_t>(answer_kind::other) + 1;

constexpr answer_kind kind_of_answer(std::optional<std::int32_t> selection) {
    switch (menu_number(selection)) {
    case 1:
        return answer_kind::norway;
    case 2:
        return answer_kind::xorway;
    case 3:
        return answer_kind::andway;
    default:
        return selection == hidden_selection ? answer_kind::other : answer_kind::rebuke;
    }
}

// The upper bounds of the buckets of answered sessions' durations, from the
// accept to the end of the answer, in microseconds: from a millisecond to
// the longest a session can last behind a balancer.
inline constexpr std::array<std::int64_t, 15> duration_bounds_us = {1000,    2500,    5000,     10000,    25000,
                                                                    50000,   100000,  250000,   500000,   1000000,
                                                                    2500000, 5000000, 10000000, 30000000, 80000000};

struct server_counters {
    std::uint64_t accepted = 0;
    std::array<std::uint64_t, refusals> refused{};
    std::array<std::uint64_t, room_levels> room_made{};
    std::array<std::uint64_t, session_phases> deadlines{};  // by the phase that ran out (free has none)
    // by the protocol of their listener: the dialogue itself, or in a browser (none over metrics)
    std::array<std::array<std::uint64_t, answer_kinds>, protocols> answered{};
    // Answered sessions by the first bucket their duration fits, the last
    // for any longer; and the sum of their durations.
    std::array<std::uint64_t, duration_bounds_us.size() + 1> durations{};
    std::uint64_t durations_sum_us = 0;

    [[nodiscard]] std::uint64_t sessions_answered() const {
        std::uint64_t all = 0;
        for (const auto& over : answered) {
            for (const std::uint64_t count : over) {
                all += count;
            }
        }
        return all;
    }
};

inline void count_duration(server_counters& counters, std::int64_t microseconds) {
    std::size_t bucket = 0;
    while (bucket < duration_bounds_us.size() && microseconds > duration_bounds_us[bucket]) {
        ++bucket;
    }
    ++counters.durations[bucket];
    counters.durations_sum_us += static_cast<std::uint64_t>(std::max<std::int64_t>(microseconds, 0));
}

template <typename counted, std::size_t size>
void count_one(std::array<std::uint64_t, size>& counts, counted which) {
    ++counts[static_cast<std::size_t>(which)];
}
