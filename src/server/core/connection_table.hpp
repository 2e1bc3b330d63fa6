#pragma once

// The server's record of its connections, in memory laid out once: a slot
// per descriptor number, the networks the sessions come from, and a queue
// per phase (vocabulary.hpp), in the order connections entered it: each
// phase has one fixed length, so the nearest deadline stands at its head.
// Nothing here grows with the connections served, and every operation
// costs O(1). A session awaiting its request or number, or answering,
// counts toward its source and the networks around it (network_counts.hpp);
// one awaiting its PROXY header toward the connections not yet known; a
// lingering one, or one that is no player's, toward nothing.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "ip_address.hpp"
#include "network_counts.hpp"
#include "vocabulary.hpp"

// Slot 0 stands for no connection: descriptor 0 is never one.
inline constexpr std::uint32_t no_connection = 0;

struct connection {
    std::int64_t phase_began_ms;   // when it entered its phase
    std::uint32_t queue_previous;  // neighbours in its phase's queue
    std::uint32_t queue_next;
    session_phase phase;
};

struct phase_queue {
    std::uint32_t first = no_connection;
    std::uint32_t last = no_connection;
};

struct connection_table {
    std::span<connection> slots;                       // indexed by descriptor number
    network_counts networks;                           // what the sessions count toward
    std::array<phase_queue, session_phases> queues{};  // by phase; that of `free` stays empty
    std::uint32_t in_use = 0;
};

// The bytes a table of `capacity` slots needs, and the table laid out in
// `memory` (at least that many bytes, zero-filled, aligned for 8 bytes).
// `hash_seed` keeps clients from choosing addresses that collide.
std::size_t table_bytes(std::uint32_t capacity);
connection_table lay_out_table(std::span<std::byte> memory, std::uint32_t capacity,
                               std::array<std::uint64_t, 2> hash_seed);

// Takes the connection on descriptor `slot` in: as a session in its
// `first` phase, counted toward the source of `client`, which must have
// room; as one awaiting its PROXY header, counted toward the connections
// not yet known; or counted toward nothing, one that is no player's. Its
// header read, one awaiting it is identified as a session of `client`.
void take_in(connection_table& table, std::uint32_t slot, const std::optional<ip_address>& client, session_phase first,
             std::int64_t now_ms);
void take_in_unknown(connection_table& table, std::uint32_t slot, std::int64_t now_ms);
void take_in_apart(connection_table& table, std::uint32_t slot, session_phase first, std::int64_t now_ms);
void identify(connection_table& table, std::uint32_t slot, const ip_address& client, session_phase next,
              std::int64_t now_ms);

// Moves a session on to `next` (a later phase), at the end of that phase's
// queue. Entering lingering, it stops counting toward its group.
void move_to(connection_table& table, std::uint32_t slot, session_phase next, std::int64_t now_ms);

// Forgets a connection, whatever its phase.
void release(connection_table& table, std::uint32_t slot);

// The earliest deadline of any connection, found at the head of each
// phase's queue; -1 for none.
std::int64_t earliest_deadline_ms(const connection_table& table);

// The session that has been longest in `which` phase, and so reaches its
// deadline first; no_connection when no session is in it.
inline std::uint32_t longest_in(const connection_table& table, session_phase which) {
    return table.queues[static_cast<std::size_t>(which)].first;
}
