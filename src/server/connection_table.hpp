#pragma once

// The server's record of its connections, in memory laid out once: a slot
// per descriptor number, the networks the sessions come from, and the order
// in which each phase of a session ends. Nothing here grows with the number
// of connections served, and every operation costs O(1).
//
// A session goes through its phases, each of one fixed length, so that one
// queue per phase, in the order sessions entered it, gives the nearest
// deadline at its head:
//   - awaiting its PROXY header, behind a load balancer: from the accept;
//   - in a browser, awaiting the head of its HTTP request: from the accept,
//     or from the header;
//   - awaiting its number: from the accept, the header or the request;
//   - answering: from the number until the answer is fully written;
//   - lingering: the sending side is shut, and what the client still sends
//     is thrown away until it closes, so that its last data does not turn the
//     close into a reset that could destroy the answer.
//
// A session awaiting its request or number, or answering, counts toward its source and
// toward each network around it, at the levels below, widest first. A
// connection still awaiting its header counts toward one group of its own
// beside the widest networks: the connections not yet known. UNIX-domain
// clients, which have no address, count together toward another such
// group, the local clients, which no address falls into. A lingering one
// counts toward nothing.
//
// When room must be made, the oldest lingering connection goes; otherwise
// the choice descends from the widest level: the network (or group) that
// holds the most, then within it the one that holds the most at the next
// level, and so on down to a source, whose oldest session goes. Among
// equals, the one whose count has stood unchanged the longest is chosen.
// However many addresses one network spreads its connections over, it is
// that network that loses them, and clients of other networks keep theirs.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "ip_address.hpp"

// A source: an IPv4 address, or an IPv6 /64 (the block one host is usually
// given). It holds at most this many sessions at once.
inline constexpr std::uint32_t max_sessions_per_source = 16;

// The levels at which sessions are counted, as prefix lengths, widest first;
// the last is the source. IPv4: a /16 (a provider's or a cloud region's
// block), a /24 (the smallest routed block, one site), the address. IPv6: a
// /32 (the least a registry allocates to a provider), a /48 (one site: what a
// home line or a tunnel broker hands out), a /56 (a common home
// delegation), the /64.
inline constexpr std::array<std::uint8_t, 3> ipv4_levels = {16, 24, 32};
inline constexpr std::array<std::uint8_t, 4> ipv6_levels = {32, 48, 56, 64};

// The source of a client's address: the network of the last level.
network source_of(const ip_address& client);

// The source a client counts toward, as the log names it; a client without
// an address is one of the local clients.
network_name source_name(const std::optional<ip_address>& client);

enum class session_phase : std::uint8_t {
    free,
    awaiting_header,
    awaiting_request,
    awaiting_number,
    answering,
    lingering,
};
inline constexpr std::size_t session_phases = static_cast<std::size_t>(session_phase::lingering) + 1;

// Slot 0 stands for no connection: descriptor 0 is never one.
inline constexpr std::uint32_t no_connection = 0;

struct connection {
    std::int64_t phase_began_ms;   // when it entered its phase
    std::uint32_t queue_previous;  // neighbours in its phase's queue
    std::uint32_t queue_next;
    std::uint32_t group_previous;  // neighbours among the sessions of its group, oldest first
    std::uint32_t group_next;
    std::uint32_t group;  // the group it counts toward, 0 for none
    session_phase phase;
};

// A network, or the group of connections not yet known, and the sessions
// counted toward it. Its children (the networks of the next level within
// it) are kept in buckets by the sessions each holds.
struct group_entry {
    network name;
    std::uint32_t sessions;
    std::uint32_t parent;           // 0: the root, above the widest level
    std::uint32_t bucket;           // the bucket of its parent's children it is in
    std::uint32_t bucket_previous;  // neighbours in that bucket, in the order they entered it
    std::uint32_t bucket_next;
    std::uint32_t fewest_bucket;  // its children's buckets, from the fewest sessions to the most
    std::uint32_t most_bucket;
    std::uint32_t oldest_session;  // of a source or the connections not yet known: its sessions
    std::uint32_t newest_session;
};

// Children of one parent that hold the same number of sessions.
struct count_bucket {
    std::uint32_t sessions;  // held by each member
    std::uint32_t fewer;     // the parent's neighbouring buckets
    std::uint32_t more;
    std::uint32_t first;  // members, in the order they entered it
    std::uint32_t last;
};

struct phase_queue {
    std::uint32_t first = no_connection;
    std::uint32_t last = no_connection;
};

struct connection_table {
    std::span<connection> slots;            // indexed by descriptor number
    std::span<group_entry> groups;          // 0: the root; then not_yet_known and local_clients
    std::span<count_bucket> buckets;        // 0 unused
    std::span<std::uint32_t> group_hash;    // open addressing over the networks; 0 is empty
    std::span<std::uint32_t> freed_groups;  // entries free for reuse, a stack
    std::span<std::uint32_t> freed_buckets;
    std::uint32_t groups_made = 3;  // entries ever used; the rest are untouched
    std::uint32_t groups_freed = 0;
    std::uint32_t buckets_made = 1;
    std::uint32_t buckets_freed = 0;
    std::array<std::uint64_t, 2> hash_seed{};
    std::array<phase_queue, session_phases> queues{};      // by phase; that of `free` stays empty
    std::array<std::uint32_t, session_phases> in_phase{};  // connections in each phase
    std::uint32_t in_use = 0;
};

// The group entries of the connections not yet known and of the local
// clients; networks take the entries after them.
inline constexpr std::uint32_t not_yet_known = 1;
inline constexpr std::uint32_t local_clients = 2;

// The bytes a table of `capacity` slots needs, and the table laid out in
// `memory` (at least that many bytes, zero-filled, aligned for 8 bytes).
// `hash_seed` keeps clients from choosing addresses that collide.
std::size_t table_bytes(std::uint32_t capacity);
connection_table lay_out_table(std::span<std::byte> memory, std::uint32_t capacity,
                               std::array<std::uint64_t, 2> hash_seed);

// Whether the source of `client` may hold one more session; a client
// without an address is one of the local clients.
bool has_room_for(const connection_table& table, const std::optional<ip_address>& client);

// Takes the connection on descriptor `slot` in as a session in its `first`
// phase (awaiting its number, or first its request), counted toward the
// source of `client`, which must have room.
void take_in(connection_table& table, std::uint32_t slot, const std::optional<ip_address>& client, session_phase first,
             std::int64_t now_ms);

// Takes the connection on descriptor `slot` in as one awaiting its PROXY
// header, counted toward the connections not yet known.
void take_in_unknown(connection_table& table, std::uint32_t slot, std::int64_t now_ms);

// Its header read, a connection awaiting it becomes a session in its `next`
// phase, counted toward the source of `client`, which must have room.
void identify(connection_table& table, std::uint32_t slot, const ip_address& client, session_phase next,
              std::int64_t now_ms);

// Moves a session on to `next` (a later phase), at the end of that phase's
// queue. Entering lingering, it stops counting toward its group.
void move_to(connection_table& table, std::uint32_t slot, session_phase next, std::int64_t now_ms);

// Forgets a connection, whatever its phase.
void release(connection_table& table, std::uint32_t slot);

// The connection to close when the table is full and another is to be
// taken in, as the header tells; no_connection when the table is empty.
std::uint32_t room_to_make(const connection_table& table);

// The connection to close for a newcomer not yet known: the oldest
// lingering one, else the oldest of those not yet known; never a session
// whose client is known. no_connection when there is neither.
std::uint32_t room_among_unknown(const connection_table& table);

// The group a connection counts toward at the widest level (a network, or
// the connections not yet known); 0 for one that counts toward none.
std::uint32_t widest_group_of(const connection_table& table, std::uint32_t slot);

// The session that has been longest in `which` phase, and so reaches its
// deadline first; no_connection when no session is in it.
inline std::uint32_t longest_in(const connection_table& table, session_phase which) {
    return table.queues[static_cast<std::size_t>(which)].first;
}
