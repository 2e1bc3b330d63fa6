#pragma once

// The server's record of what it has done, as an operator counts it: every
// count grows by one at the decision it counts, in one place, by the
// protocol its listener speaks; the log tells of the same decisions in words.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <numeric>
#include <optional>

#include "dialogue.hpp"
#include "vocabulary.hpp"

// The kind of answer a selection draws: a menu number's flag, the rebuke,
// and the hidden message among the others.
constexpr answer_kind kind_of_answer(std::optional<std::int32_t> selection) {
    constexpr std::array<answer_kind, 4> by_menu_number = {answer_kind::rebuke, answer_kind::norway,
                                                           answer_kind::xorway, answer_kind::andway};
    return selection == hidden_selection ? answer_kind::other
                                         : by_menu_number[static_cast<std::size_t>(menu_number(selection))];
}

// The upper bounds of the buckets of answered sessions' durations, from the
// accept to the end of the answer, in microseconds: from a millisecond to
// the longest a session can last behind a balancer.
inline constexpr std::array<std::int64_t, 15> duration_bounds_us = {1000,    2500,    5000,     10000,    25000,
                                                                    50000,   100000,  250000,   500000,   1000000,
                                                                    2500000, 5000000, 10000000, 30000000, 80000000};

// Those of the server's own time from a session's number to the end of its
// answer, in microseconds: from 50 us to the answer's deadline.
inline constexpr std::array<std::int64_t, 15> answer_bounds_us = {
    50, 100, 250, 500, 1000, 2500, 5000, 10000, 25000, 50000, 100000, 250000, 1000000, 2500000, 10000000};

// A histogram over `bounds`: the count of each bucket, the first whose bound
// a value fits, the last for any greater; and the values' sum.
template <std::size_t buckets>
struct histogram {
    const std::array<std::int64_t, buckets>* bounds;
    std::array<std::uint64_t, buckets + 1> counts{};
    std::uint64_t sum_us = 0;

    void count(std::int64_t microseconds) {
        std::size_t bucket = 0;
        while (bucket < buckets && microseconds > (*bounds)[bucket]) {
            ++bucket;
        }
        ++counts[bucket];
        sum_us += static_cast<std::uint64_t>(std::max<std::int64_t>(microseconds, 0));
    }
};

template <typename count, std::size_t size>
using by_listener = std::array<std::array<count, size>, protocols>;

struct server_counters {
    std::array<std::uint64_t, protocols> accepted{};
    by_listener<std::uint64_t, refusals> refused{};
    by_listener<std::uint64_t, close_reasons> closed{};  // by close_reason
    by_listener<std::uint32_t, session_phases> held{};   // now, by phase
    std::array<std::uint64_t, room_levels> room_made{};
    std::array<std::uint64_t, session_phases> deadlines{};  // by the phase that ran out (free has none)
    by_listener<std::uint64_t, answer_kinds> answered{};    // none over metrics
    // Answered sessions, from the accept to the end of the answer, and from
    // the number to the end of the answer.
    histogram<duration_bounds_us.size()> durations{&duration_bounds_us};
    histogram<answer_bounds_us.size()> answer_times{&answer_bounds_us};

    [[nodiscard]] std::uint64_t sessions_answered() const {
        std::uint64_t all = 0;
        for (const auto& over : answered) {
            all = std::accumulate(over.begin(), over.end(), all);
        }
        return all;
    }
};

template <typename counted, typename count, std::size_t size>
void count_one(std::array<count, size>& counts, counted which) {
    ++counts[static_cast<std::size_t>(which)];
}
