// The server's table of connections on its own: which connection is closed
// to make room, held against a plain model through long runs of accepts,
// headers, answers and closes, so that the heap of sources and the hash
// that finds them stay right as entries come and go.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <random>
#include <vector>

#include "connection_table.hpp"

namespace {

struct model_connection {
    std::uint32_t slot;
    std::uint64_t order;  // when it began to count, or was taken in
    int source;           // -1 while it counts toward none
    phase at;
};

// The choice the table must make, found by looking at everything.
std::uint32_t model_room(const std::vector<model_connection>& open) {
    for (const phase first : {phase::lingering, phase::awaiting_header}) {
        const model_connection* oldest = nullptr;
        for (const model_connection& c : open) {
            if (c.at == first && (oldest == nullptr || c.order < oldest->order)) {
                oldest = &c;
            }
        }
        if (oldest != nullptr) {
            return oldest->slot;
        }
    }
    std::map<int, int> held;
    for (const model_connection& c : open) {
        if (c.source >= 0) {
            ++held[c.source];
        }
    }
    const model_connection* chosen = nullptr;
    for (const model_connection& c : open) {
        if (c.source < 0) {
            continue;
        }
        if (chosen == nullptr || held[c.source] > held[chosen->source] ||
            (held[c.source] == held[chosen->source] && c.order < chosen->order)) {
            chosen = &c;
        }
    }
    return chosen == nullptr ? none : chosen->slot;
}

source_key key_of(int source) {
    return {0x20010db800000000U + static_cast<std::uint64_t>(source), 0};
}

TEST(connection_table, makes_room_as_a_plain_look_at_everything_would) {
    constexpr std::uint32_t capacity = 200;
    std::vector<std::byte> memory(table_bytes(capacity));
    connection_table table = lay_out_table(memory, capacity, {0x1234, 0x5678});
    std::vector<model_connection> open;
    std::vector<std::uint32_t> free_slots;
    for (std::uint32_t slot = capacity; slot-- > 3;) {
        free_slots.push_back(slot);
    }
    std::mt19937 generator(7474);  // NOLINT(cert-msc32-c,cert-msc51-cpp): the same run every time, on purpose
    const auto random = [&generator] { return static_cast<std::size_t>(generator()); };
    std::uint64_t order = 0;
    std::int64_t now = 0;
    for (int step = 0; step < 200000; ++step) {
        const std::size_t action = random() % 10;
        ++now;
        if (action < 4 && !free_slots.empty()) {
            // A new connection, half of them behind a balancer; few sources,
            // so that many reach the limit.
            const std::uint32_t slot = free_slots.back();
            const int source = static_cast<int>(random() % 12);
            const int count = static_cast<int>(
                std::count_if(open.begin(), open.end(), [&](const model_connection& c) { return c.source == source; }));
            if (random() % 2 == 0) {
                take_in(table, slot, phase::awaiting_header, now);
                open.push_back({slot, ++order, -1, phase::awaiting_header});
                free_slots.pop_back();
            } else {
                const bool admitted = admit(table, slot, key_of(source), now);
                ASSERT_EQ(admitted, count < static_cast<int>(max_sessions_per_source));
                if (admitted) {
                    open.push_back({slot, ++order, source, phase::awaiting_number});
                    free_slots.pop_back();
                }
            }
        } else if (action < 6 && !open.empty()) {
            // A header completes, or a number comes, or an answer is written.
            model_connection& c = open[random() % open.size()];
            if (c.at == phase::awaiting_header) {
                const int source = static_cast<int>(random() % 12);
                const int count = static_cast<int>(std::count_if(
                    open.begin(), open.end(), [&](const model_connection& other) { return other.source == source; }));
                const bool counted = count_toward(table, c.slot, key_of(source));
                ASSERT_EQ(counted, count < static_cast<int>(max_sessions_per_source));
                if (counted) {
                    move_to(table, c.slot, phase::awaiting_number, now);
                    c = {c.slot, ++order, source, phase::awaiting_number};
                } else {
                    release(table, c.slot);
                    free_slots.push_back(c.slot);
                    c = open.back();
                    open.pop_back();
                }
            } else if (c.at == phase::awaiting_number) {
                move_to(table, c.slot, phase::answering, now);
                c.at = phase::answering;
            } else if (c.at == phase::answering) {
                move_to(table, c.slot, phase::lingering, now);
                c.at = phase::lingering;
                c.source = -1;
                c.order = ++order;
            }
        } else if (!open.empty()) {
            // A close: most often the one the table would choose.
            const std::size_t at = action == 9 ? random() % open.size() : 0;
            const std::uint32_t slot = action == 9 ? open[at].slot : room_to_make(table);
            const auto found =
                std::find_if(open.begin(), open.end(), [&](const model_connection& c) { return c.slot == slot; });
            ASSERT_NE(found, open.end());
            release(table, slot);
            free_slots.push_back(slot);
            *found = open.back();
            open.pop_back();
        }
        ASSERT_EQ(room_to_make(table), model_room(open)) << "after step " << step;
        ASSERT_EQ(table.in_use, open.size());
    }
}

}  // namespace
