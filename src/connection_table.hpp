#pragma once

// The server's record of its connections, in memory laid out once: a slot
// per descriptor number, a table of the sources they come from, and the order
// in which each phase of a session ends. Nothing here grows with the number
// of connections served, and every operation costs O(1) or O(log n).
//
// A session goes through its phases, each of one fixed length, so that one
// queue per phase, in the order sessions entered it, gives the nearest
// deadline at its head:
//   - awaiting its PROXY header, behind a load balancer: from the accept;
//     it counts toward no source until the header names one;
//   - awaiting its number: from the accept, or from the header;
//   - answering: from the number until the answer is fully written;
//   - lingering: the sending side is shut, and what the client still sends
//     is thrown away until it closes, so that its last data does not turn the
//     close into a reset that could destroy the answer.
// A source holds at most max_sessions_per_source sessions that are awaiting
// their number or answering; lingering ones count toward no source.

#include <sys/socket.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "proxy_header.hpp"
#include "read_selection.hpp"

inline constexpr std::uint32_t max_sessions_per_source = 16;

// Where a connection comes from, as the per-source limit counts it: an IPv4
// address in its IPv4-mapped IPv6 form, so that both spellings of it count
// together; any other IPv6 address cut to its /64, the block one host is
// usually given. Every other kind of address (a UNIX-domain client) is one
// and the same source. The address is kept as two 64-bit halves, in network
// byte order.
struct source_key {
    std::uint64_t high = 0;
    std::uint64_t low = 0;
    friend bool operator==(const source_key&, const source_key&) = default;
};
source_key source_of(const sockaddr_storage& peer);
source_key source_of(const std::array<std::uint8_t, 16>& address);

// A peer's whole address, 16 bytes in network order, IPv4 in its IPv4-mapped
// form; all zeros for other families.
std::array<std::uint8_t, 16> address_of(const sockaddr_storage& peer);

// The 16 bytes of a source key, in network order, and whether it stands for
// an IPv4 address.
std::array<std::uint8_t, 16> address_bytes(const source_key& source);
bool is_ipv4(const source_key& source);

enum class phase : std::uint8_t { free, awaiting_header, awaiting_number, answering, lingering };

// Slot and source number 0 mean "none": descriptor 0 is never a connection.
inline constexpr std::uint32_t none = 0;

struct connection {
    std::uint64_t seniority;       // when it began to count toward its source, counting up
    std::int64_t phase_began_ms;   // when it entered its phase
    std::uint32_t queue_previous;  // neighbours in its phase's queue
    std::uint32_t queue_next;
    std::uint32_t source_previous;  // neighbours among its source's sessions, in accept order
    std::uint32_t source_next;
    std::uint32_t source;       // its source's entry while it counts toward one
    std::uint32_t written;      // bytes of the opening and the answer written so far
    std::uint32_t thrown_away;  // bytes read after the number
    selection_scanner scanner;
    proxy_header_reader header;  // behind a balancer
    source_key peer;             // behind a balancer: the balancer, as a source
    phase at;
    std::uint8_t watching;  // the readiness the server waits for, its own bits
};

struct source_entry {
    source_key key;
    std::uint32_t sessions;       // sessions counted toward it
    std::uint32_t heap_position;  // in the heap of sources by sessions; next free entry while free
    std::uint32_t oldest;         // its sessions, in accept order
    std::uint32_t newest;
};

struct phase_queue {
    std::uint32_t first = none;
    std::uint32_t last = none;
};

struct connection_table {
    std::span<connection> slots;           // indexed by descriptor number
    std::span<source_entry> sources;       // entry 0 unused
    std::span<std::uint32_t> source_hash;  // open addressing over source entries; 0 is empty
    std::span<std::uint32_t> by_sessions;  // a heap: the source holding most sessions first
    std::uint32_t source_count = 0;        // in the heap
    std::uint32_t sources_made = 0;        // entries ever used; the rest are untouched
    std::uint32_t free_source = none;
    std::array<std::uint64_t, 2> hash_seed{};
    std::array<phase_queue, 5> queues{};  // by phase; that of `free` stays empty
    std::uint32_t in_use = 0;
    std::uint64_t counted = 0;  // sessions ever counted toward a source
};

// The bytes a table of `capacity` slots needs, and the table laid out in
// `memory` (at least that many bytes, zero-filled, aligned for 8 bytes).
// `hash_seed` keeps clients from choosing addresses that collide.
std::size_t table_bytes(std::uint32_t capacity);
connection_table lay_out_table(std::span<std::byte> memory, std::uint32_t capacity,
                               std::array<std::uint64_t, 2> hash_seed);

// Takes the connection on descriptor `slot` in, in phase `first`
// (awaiting its header or its number), counting toward no source yet.
void take_in(connection_table& table, std::uint32_t slot, phase first, std::int64_t now_ms);

// Counts the session toward `source`. False, with nothing counted, when that
// source already holds max_sessions_per_source sessions.
bool count_toward(connection_table& table, std::uint32_t slot, const source_key& source);

// Takes the connection in as a session awaiting its number, counted toward
// `source`. False, with nothing taken in, when that source is full.
bool admit(connection_table& table, std::uint32_t slot, const source_key& source, std::int64_t now_ms);

// Moves a session on to `next` (a later phase), at the end of that phase's
// queue. Entering lingering, it stops counting toward its source.
void move_to(connection_table& table, std::uint32_t slot, phase next, std::int64_t now_ms);

// Forgets a connection, whatever its phase.
void release(connection_table& table, std::uint32_t slot);

// The connection to close when the table is full and another waits to be
// accepted: the oldest lingering one; otherwise the oldest still awaiting
// its header; otherwise the oldest session of the source that holds the
// most, the oldest first among sources holding equally many. None when the
// table is empty.
std::uint32_t room_to_make(const connection_table& table);

// The session that has been longest in `which` phase, and so reaches its
// deadline first; none when no session is in it.
inline std::uint32_t longest_in(const connection_table& table, phase which) {
    return table.queues[static_cast<std::size_t>(which)].first;
}

// The source a counted session belongs to.
inline const source_entry& source_of_slot(const connection_table& table, std::uint32_t slot) {
    return table.sources[table.slots[slot].source];
}
