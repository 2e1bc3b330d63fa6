#include "connection_table.hpp"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>
#include <utility>

namespace {

// The root is in no list, so 0 also ends every list of groups, buckets and
// slots (descriptor 0 is never a connection, and bucket 0 is never used).
constexpr std::uint32_t root = 0;
constexpr std::uint32_t no_bucket = 0;

constexpr std::size_t deepest = std::max(ipv4_levels.size(), ipv6_levels.size());

// Every session counts toward at most `deepest` networks, each made for it
// or shared with others; beside them stand the root, the connections not
// yet known and the local clients.
std::size_t group_capacity(std::uint32_t slots) {
    return std::size_t{slots} * deepest + local_clients + 1;
}

// Aligned for the widest member of every array.
constexpr std::size_t aligned(std::size_t bytes) {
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

// At most half full, so that probing stays short.
std::size_t hash_size(std::uint32_t slots) {
    return std::bit_ceil(group_capacity(slots) * 2);
}

std::size_t home_of(const connection_table& table, const network& name) {
    std::uint64_t high = 0;
    std::uint64_t low = 0;
    std::memcpy(&high, name.address.data(), sizeof high);
    std::memcpy(&low, name.address.data() + sizeof high, sizeof low);
    std::uint64_t mixed = (high ^ table.hash_seed[0] ^ name.prefix) * 0x9e3779b97f4a7c15U;
    mixed = ((mixed ^ (mixed >> 29U)) ^ low ^ table.hash_seed[1]) * 0xbf58476d1ce4e5b9U;
    mixed ^= mixed >> 32U;
    return static_cast<std::size_t>(mixed) & (table.group_hash.size() - 1);
}

// The position in the hash that holds `name`, or the empty one where it would go.
std::size_t hash_position(const connection_table& table, const network& name) {
    const std::size_t mask = table.group_hash.size() - 1;
    std::size_t position = home_of(table, name);
    while (table.group_hash[position] != root && table.groups[table.group_hash[position]].name != name) {
        position = (position + 1) & mask;
    }
    return position;
}

// Empties the hash at `position`, moving later entries of the same probe run
// back so that no run is broken by the hole.
void remove_from_hash(connection_table& table, std::size_t position) {
    const std::size_t mask = table.group_hash.size() - 1;
    for (std::size_t next = (position + 1) & mask;; next = (next + 1) & mask) {
        const std::uint32_t entry = table.group_hash[next];
        if (entry == root) {
            table.group_hash[position] = root;
            return;
        }
        const std::size_t home = home_of(table, table.groups[entry].name);
        // An entry whose home lies cyclically in (position, next] stays where it is.
        const bool stays = position <= next ? (position < home && home <= next) : (position < home || home <= next);
        if (!stays) {
            table.group_hash[position] = entry;
            position = next;
        }
    }
}

// Entries are taken from those freed first, then from the untouched rest.
template <typename entry>
std::uint32_t new_entry(std::span<entry> entries, std::span<std::uint32_t> freed, std::uint32_t& made,
                        std::uint32_t& freed_count) {
    const std::uint32_t taken = freed_count > 0 ? freed[--freed_count] : made++;
    entries[taken] = {};
    return taken;
}

// The table keeps its lists threaded through their members' own fields: a
// phase's queue and a group's sessions through the slots, a bucket's members
// through the groups, a group's buckets through the buckets. 0 ends each
// (see above). `previous` and `next` name a member's links.
template <auto previous, auto next, typename member_type>
void append(std::span<member_type> members, std::uint32_t& first, std::uint32_t& last, std::uint32_t member) {
    members[member].*previous = last;
    members[member].*next = 0;
    (last == 0 ? first : members[last].*next) = member;
    last = member;
}

template <auto previous, auto next, typename member_type>
void unlink(std::span<member_type> members, std::uint32_t& first, std::uint32_t& last, std::uint32_t member) {
    const member_type& leaving = members[member];
    (leaving.*previous == 0 ? first : members[leaving.*previous].*next) = leaving.*next;
    (leaving.*next == 0 ? last : members[leaving.*next].*previous) = leaving.*previous;
}

std::uint32_t new_bucket(connection_table& table, std::uint32_t parent, std::uint32_t sessions, std::uint32_t fewer,
                         std::uint32_t more) {
    const std::uint32_t made = new_entry(table.buckets, table.freed_buckets, table.buckets_made, table.buckets_freed);
    table.buckets[made] = {sessions, fewer, more, root, root};
    group_entry& owner = table.groups[parent];
    (fewer == no_bucket ? owner.fewest_bucket : table.buckets[fewer].more) = made;
    (more == no_bucket ? owner.most_bucket : table.buckets[more].fewer) = made;
    return made;
}

void join_bucket(connection_table& table, std::uint32_t member, std::uint32_t bucket) {
    count_bucket& joined = table.buckets[bucket];
    table.groups[member].bucket = bucket;
    append<&group_entry::bucket_previous, &group_entry::bucket_next>(table.groups, joined.first, joined.last, member);
}

// Takes `member` out of its bucket, and the bucket out of its parent's list
// once it is empty.
void leave_bucket(connection_table& table, std::uint32_t member) {
    group_entry& leaving = table.groups[member];
    const std::uint32_t bucket = std::exchange(leaving.bucket, no_bucket);
    count_bucket& left = table.buckets[bucket];
    unlink<&group_entry::bucket_previous, &group_entry::bucket_next>(table.groups, left.first, left.last, member);
    if (left.first != root) {
        return;
    }
    group_entry& owner = table.groups[leaving.parent];
    unlink<&count_bucket::fewer, &count_bucket::more>(table.buckets, owner.fewest_bucket, owner.most_bucket, bucket);
    table.freed_buckets[table.buckets_freed++] = bucket;
}

// A group's count changes by one, so its new bucket is the neighbour of its
// old one, or a new bucket made beside it.
void count_one_more(connection_table& table, std::uint32_t member) {
    group_entry& counted = table.groups[member];
    const std::uint32_t old_bucket = counted.bucket;
    const std::uint32_t sessions = ++counted.sessions;
    const std::uint32_t above =
        old_bucket == no_bucket ? table.groups[counted.parent].fewest_bucket : table.buckets[old_bucket].more;
    const std::uint32_t target = above != no_bucket && table.buckets[above].sessions == sessions
                                     ? above
                                     : new_bucket(table, counted.parent, sessions, old_bucket, above);
    if (old_bucket != no_bucket) {
        leave_bucket(table, member);
    }
    join_bucket(table, member, target);
}

void count_one_fewer(connection_table& table, std::uint32_t member) {
    group_entry& counted = table.groups[member];
    const std::uint32_t old_bucket = counted.bucket;
    const std::uint32_t sessions = --counted.sessions;
    if (sessions == 0) {
        leave_bucket(table, member);
        return;
    }
    const std::uint32_t below = table.buckets[old_bucket].fewer;
    const std::uint32_t target = below != no_bucket && table.buckets[below].sessions == sessions
                                     ? below
                                     : new_bucket(table, counted.parent, sessions, below, old_bucket);
    leave_bucket(table, member);
    join_bucket(table, member, target);
}

// The group of each level around `client`, made where missing; returns the
// last, its source.
std::uint32_t source_group(connection_table& table, const std::optional<ip_address>& address) {
    if (!address) {
        return local_clients;
    }
    const ip_address& client = *address;
    const bool ipv4 = is_ipv4(client);
    const std::span<const std::uint8_t> levels =
        ipv4 ? std::span<const std::uint8_t>(ipv4_levels) : std::span<const std::uint8_t>(ipv6_levels);
    std::uint32_t parent = root;
    for (const std::uint8_t level : levels) {
        const network name =
            network_around(client, static_cast<std::uint8_t>(ipv4 ? level + ipv4_prefix_offset : level));
        const std::size_t position = hash_position(table, name);
        std::uint32_t group = table.group_hash[position];
        if (group == root) {
            group = new_entry(table.groups, table.freed_groups, table.groups_made, table.groups_freed);
            table.groups[group].name = name;
            table.groups[group].parent = parent;
            table.group_hash[position] = group;
        }
        parent = group;
    }
    return parent;
}

// The session counts toward `group` and every group above it.
void count_toward(connection_table& table, std::uint32_t slot, std::uint32_t group) {
    group_entry& counted = table.groups[group];
    table.slots[slot].group = group;
    append<&connection::group_previous, &connection::group_next>(table.slots, counted.oldest_session,
                                                                 counted.newest_session, slot);
    for (std::uint32_t level = group; level != root; level = table.groups[level].parent) {
        count_one_more(table, level);
    }
}

// The session stops counting toward its group; networks left empty are
// forgotten.
void uncount(connection_table& table, std::uint32_t slot) {
    const std::uint32_t group = std::exchange(table.slots[slot].group, root);
    group_entry& counted = table.groups[group];
    unlink<&connection::group_previous, &connection::group_next>(table.slots, counted.oldest_session,
                                                                 counted.newest_session, slot);
    for (std::uint32_t level = group; level != root;) {
        const std::uint32_t parent = table.groups[level].parent;
        count_one_fewer(table, level);
        if (table.groups[level].sessions == 0 && level > local_clients) {
            remove_from_hash(table, hash_position(table, table.groups[level].name));
            table.freed_groups[table.groups_freed++] = level;
        }
        level = parent;
    }
}

void join_queue(connection_table& table, std::uint32_t slot, session_phase which) {
    phase_queue& queue = table.queues[static_cast<std::size_t>(which)];
    table.slots[slot].phase = which;
    append<&connection::queue_previous, &connection::queue_next>(table.slots, queue.first, queue.last, slot);
    ++table.in_phase[static_cast<std::size_t>(which)];
}

void leave_queue(connection_table& table, std::uint32_t slot) {
    phase_queue& queue = table.queues[static_cast<std::size_t>(table.slots[slot].phase)];
    unlink<&connection::queue_previous, &connection::queue_next>(table.slots, queue.first, queue.last, slot);
    --table.in_phase[static_cast<std::size_t>(table.slots[slot].phase)];
}

void enter(connection_table& table, std::uint32_t slot, session_phase first, std::int64_t now_ms) {
    table.slots[slot] = {};
    table.slots[slot].phase_began_ms = now_ms;
    join_queue(table, slot, first);
    ++table.in_use;
}

}  // namespace

network source_of(const ip_address& client) {
    return is_ipv4(client) ? network_around(client, static_cast<std::uint8_t>(ipv4_prefix_offset + ipv4_levels.back()))
                           : network_around(client, ipv6_levels.back());
}

network_name source_name(const std::optional<ip_address>& client) {
    if (client) {
        return name_of(source_of(*client));
    }
    network_name local;
    static_cast<void>(std::snprintf(local.text.data(), local.text.size(), "local clients"));
    return local;
}

std::size_t table_bytes(std::uint32_t capacity) {
    const std::size_t groups = group_capacity(capacity);
    return aligned(sizeof(connection) * capacity) + aligned(sizeof(group_entry) * groups) +
           aligned(sizeof(count_bucket) * groups) + aligned(sizeof(std::uint32_t) * hash_size(capacity)) +
           2 * aligned(sizeof(std::uint32_t) * groups);
}

connection_table lay_out_table(std::span<std::byte> memory, std::uint32_t capacity,
                               std::array<std::uint64_t, 2> hash_seed) {
    const std::size_t groups = group_capacity(capacity);
    std::byte* next = memory.data();
    connection_table table;
    table.slots = carve<connection>(next, capacity);
    table.groups = carve<group_entry>(next, groups);
    table.buckets = carve<count_bucket>(next, groups);
    table.group_hash = carve<std::uint32_t>(next, hash_size(capacity));
    table.freed_groups = carve<std::uint32_t>(next, groups);
    table.freed_buckets = carve<std::uint32_t>(next, groups);
    table.hash_seed = hash_seed;
    return table;
}

bool has_room_for(const connection_table& table, const std::optional<ip_address>& client) {
    const std::uint32_t source = client ? table.group_hash[hash_position(table, source_of(*client))] : local_clients;
    return source == root || table.groups[source].sessions < max_sessions_per_source;
}

void take_in(connection_table& table, std::uint32_t slot, const std::optional<ip_address>& client, session_phase first,
             std::int64_t now_ms) {
    enter(table, slot, first, now_ms);
    count_toward(table, slot, source_group(table, client));
}

void take_in_unknown(connection_table& table, std::uint32_t slot, std::int64_t now_ms) {
    enter(table, slot, session_phase::awaiting_header, now_ms);
    count_toward(table, slot, not_yet_known);
}

void identify(connection_table& table, std::uint32_t slot, const ip_address& client, session_phase next,
              std::int64_t now_ms) {
    uncount(table, slot);
    leave_queue(table, slot);
    table.slots[slot].phase_began_ms = now_ms;
    join_queue(table, slot, next);
    count_toward(table, slot, source_group(table, client));
}

void move_to(connection_table& table, std::uint32_t slot, session_phase next, std::int64_t now_ms) {
    leave_queue(table, slot);
    table.slots[slot].phase_began_ms = now_ms;
    join_queue(table, slot, next);
    if (next == session_phase::lingering && table.slots[slot].group != root) {
        uncount(table, slot);
    }
}

void release(connection_table& table, std::uint32_t slot) {
    leave_queue(table, slot);
    if (table.slots[slot].group != root) {
        uncount(table, slot);
    }
    table.slots[slot] = {};
    --table.in_use;
}

std::uint32_t room_to_make(const connection_table& table) {
    if (const std::uint32_t slot = longest_in(table, session_phase::lingering); slot != no_connection) {
        return slot;
    }
    std::uint32_t group = root;
    while (table.groups[group].most_bucket != no_bucket) {
        group = table.buckets[table.groups[group].most_bucket].first;
    }
    return table.groups[group].oldest_session;
}

std::uint32_t room_among_unknown(const connection_table& table) {
    if (const std::uint32_t slot = longest_in(table, session_phase::lingering); slot != no_connection) {
        return slot;
    }
    return table.groups[not_yet_known].oldest_session;
}

std::uint32_t widest_group_of(const connection_table& table, std::uint32_t slot) {
    std::uint32_t group = table.slots[slot].group;
    while (group != root && table.groups[group].parent != root) {
        group = table.groups[group].parent;
    }
    return group;
}
