/*
 * Keeps each connection in two structures at once: the queue of its phase, threaded through the
 * slots, and the network counts, which go by the same slot number. A change of phase unlinks the
 * slot while its phase still names the old queue, then stamps the time and appends it to the new
 * one. Since each append comes with a fresh stamp, a queue stays in order of time as long as
 * callers pass times that never go back. The head of each queue is then enough to find the
 * earliest deadline.
 */
#include "connection_table.hpp"

#include <algorithm>

#include "phase_lengths.hpp"
#include "threaded_lists.hpp"

namespace {

// Aligned for the widest member of every array.
constexpr std::size_t aligned(std::size_t bytes) {
    // Rounds up to a multiple of 8: 13 + 7 = 20, whose low three bits cleared give 16, while 16
    // stays 16.
    return (bytes + 7) & ~std::size_t{7};
}

// The next `count` items of a zero-filled region; all of them are plain
// numbers, for which zero bytes are their empty state.
template <typename item>
std::span<item> carve(std::byte*& next, std::size_t count) {
    auto* const items = reinterpret_cast<item*>(next);
    next += aligned(sizeof(item) * count);
    return {items, count};
}

void join_queue(connection_table& table, std::uint32_t slot, session_phase which) {
    phase_queue& queue = table.queues[static_cast<std::size_t>(which)];
    // The phase is the only record of which queue holds the slot, so the two change together.
    table.slots[slot].phase = which;
    append<&connection::queue_previous, &connection::queue_next>(table.slots, queue.first, queue.last, slot);
}

// Must run before join_queue overwrites the phase, and leaves the phase as it was.
void leave_queue(connection_table& table, std::uint32_t slot) {
    phase_queue& queue = table.queues[static_cast<std::size_t>(table.slots[slot].phase)];
    unlink<&connection::queue_previous, &connection::queue_next>(table.slots, queue.first, queue.last, slot);
}

void enter(connection_table& table, std::uint32_t slot, session_phase first, std::int64_t now_ms) {
    // Clears what an earlier connection on the same descriptor number left behind.
    table.slots[slot] = {};
    table.slots[slot].phase_began_ms = now_ms;
    join_queue(table, slot, first);
    ++table.in_use;
}

}  // namespace

std::size_t table_bytes(std::uint32_t capacity) {
    // The sizes here must match the arrays lay_out_table carves, one for one; an array added there
    // alone would run past the memory.
    const std::size_t groups = group_capacity(capacity);
    return aligned(sizeof(connection) * capacity) + aligned(sizeof(group_link) * capacity) +
           aligned(sizeof(group_entry) * groups) + aligned(sizeof(count_bucket) * groups) +
           aligned(sizeof(std::uint32_t) * hash_size(capacity)) + 2 * aligned(sizeof(std::uint32_t) * groups);
}

connection_table lay_out_table(std::span<std::byte> memory, std::uint32_t capacity,
                               std::array<std::uint64_t, 2> hash_seed) {
    const std::size_t groups = group_capacity(capacity);
    std::byte* next = memory.data();
    connection_table table;
    table.slots = carve<connection>(next, capacity);
    network_counts& networks = table.networks;
    networks.links = carve<group_link>(next, capacity);
    networks.groups = carve<group_entry>(next, groups);
    networks.buckets = carve<count_bucket>(next, groups);
    networks.group_hash = carve<std::uint32_t>(next, hash_size(capacity));
    networks.freed_groups = carve<std::uint32_t>(next, groups);
    networks.freed_buckets = carve<std::uint32_t>(next, groups);
    networks.hash_seed = hash_seed;
    return table;
}

void take_in(connection_table& table, std::uint32_t slot, const std::optional<ip_address>& client, session_phase first,
             std::int64_t now_ms) {
    enter(table, slot, first, now_ms);
    count_toward_source(table.networks, slot, client);
}

void take_in_unknown(connection_table& table, std::uint32_t slot, std::int64_t now_ms) {
    enter(table, slot, session_phase::awaiting_header, now_ms);
    count_toward_unknown(table.networks, slot);
}

void take_in_apart(connection_table& table, std::uint32_t slot, session_phase first, std::int64_t now_ms) {
    enter(table, slot, first, now_ms);
}

void identify(connection_table& table, std::uint32_t slot, const ip_address& client, session_phase next,
              std::int64_t now_ms) {
    // A slot counts toward one group at a time, so it leaves the unknown before it joins its
    // source. The connection was taken in already, so in_use stays.
    stop_counting(table.networks, slot);
    leave_queue(table, slot);
    table.slots[slot].phase_began_ms = now_ms;
    join_queue(table, slot, next);
    count_toward_source(table.networks, slot, client);
}

void move_to(connection_table& table, std::uint32_t slot, session_phase next, std::int64_t now_ms) {
    leave_queue(table, slot);
    table.slots[slot].phase_began_ms = now_ms;
    join_queue(table, slot, next);
    if (next == session_phase::lingering) {
        stop_counting(table.networks, slot);
    }
}

void release(connection_table& table, std::uint32_t slot) {
    // The slot is cleared last, since its phase and links are needed to take it out of its queue.
    leave_queue(table, slot);
    stop_counting(table.networks, slot);
    table.slots[slot] = {};
    --table.in_use;
}

std::int64_t earliest_deadline_ms(const connection_table& table) {
    std::int64_t due = -1;
    // Phase 0 is passed over, being that of free slots. Heads that began at 1000 and 4000, in
    // phases of 10000 and 2000 ms, fall due at 11000 and 6000, so 6000 is returned.
    for (std::size_t phase = 1; phase < session_phases; ++phase) {
        const auto which = static_cast<session_phase>(phase);
        if (const std::uint32_t slot = longest_in(table, which); slot != no_connection) {
            const std::int64_t moment = table.slots[slot].phase_began_ms + phase_length_ms(which);
            due = due < 0 ? moment : std::min(due, moment);
        }
    }
    return due;
}
