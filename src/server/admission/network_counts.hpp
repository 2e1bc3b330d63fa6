#pragma once

// The networks the players' sessions count toward, laid out once beside the
// connection table: each session counts toward its source and each network
// around it, at the levels below, widest first; one awaiting its PROXY
// header toward a group of its own beside the widest networks, the
// connections not yet known; UNIX-domain clients together toward another,
// the local clients. When room must be made among the sessions, the choice
// descends from the widest level: the network (or group) holding the most,
// then within it the one holding the most at the next level, down to a
// source, whose oldest session goes; among equals, the one whose count has
// stood unchanged the longest. However many addresses a network spreads its
// connections over, it is that network that loses them. Nothing here grows
// with the connections served, and every operation costs O(1).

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

// What a slot counts toward, and its neighbours among the sessions of that
// group, oldest first (0 ends the list: slot 0 is never a connection).
struct group_link {
    std::uint32_t group;  // 0 for none
    std::uint32_t previous;
    std::uint32_t next;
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

struct network_counts {
    std::span<group_link> links;            // by slot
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
};

// The group entries of the connections not yet known and of the local
// clients; networks take the entries after them.
inline constexpr std::uint32_t not_yet_known = 1;
inline constexpr std::uint32_t local_clients = 2;

// The entries the counts for `slots` slots need: every session counts
// toward at most one network of each level, each made for it or shared,
// beside the root, the connections not yet known and the local clients;
// and the positions of the hash of the networks, at most half full so that
// probing stays short. The connection table lays them out.
std::size_t group_capacity(std::uint32_t slots);
std::size_t hash_size(std::uint32_t slots);

// Whether the source of `client` may hold one more session; a client
// without an address is one of the local clients.
bool has_room_for(const network_counts& counts, const std::optional<ip_address>& client);

// The session on `slot` counts toward the source of `client` (which must
// have room) and every network around it, or toward the connections not yet
// known; and stops counting, its networks left empty forgotten.
void count_toward_source(network_counts& counts, std::uint32_t slot, const std::optional<ip_address>& client);
void count_toward_unknown(network_counts& counts, std::uint32_t slot);
void stop_counting(network_counts& counts, std::uint32_t slot);

// The session whose close makes room, as the descent above chooses it;
// the oldest of the connections not yet known; 0 for none.
std::uint32_t heaviest_sources_oldest(const network_counts& counts);
std::uint32_t oldest_unknown(const network_counts& counts);

// Where `name` is first looked for in the hash of the networks: every bit of
// it and of its prefix reaches the position, mixed with the seed.
std::size_t home_of(const network_counts& counts, const network& name);

// The group a session counts toward at the widest level (a network, or the
// connections not yet known); 0 for one that counts toward none.
std::uint32_t widest_group_of(const network_counts& counts, std::uint32_t slot);
