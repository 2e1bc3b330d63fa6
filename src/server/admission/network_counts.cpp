#include "network_counts.hpp"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>
#include <utility>

#include "threaded_lists.hpp"

namespace {

// The root is in no list, so 0 also ends every list of groups, buckets and
// slots (descriptor 0 is never a connection, and bucket 0 is never used).
constexpr std::uint32_t root = 0;
constexpr std::uint32_t no_bucket = 0;

constexpr std::size_t deepest = std::max(ipv4_levels.size(), ipv6_levels.size());

// The position in the hash that holds `name`, or the empty one where it would go.
std::size_t hash_position(const network_counts& counts, const network& name) {
    const std::size_t mask = counts.group_hash.size() - 1;
    std::size_t position = home_of(counts, name);
    while (counts.group_hash[position] != root && counts.groups[counts.group_hash[position]].name != name) {
        position = (position + 1) & mask;
    }
    return position;
}

// Empties the hash at `position`, moving later entries of the same probe run
// back so that no run is broken by the hole.
void remove_from_hash(network_counts& counts, std::size_t position) {
    const std::size_t mask = counts.group_hash.size() - 1;
    for (std::size_t next = (position + 1) & mask;; next = (next + 1) & mask) {
        const std::uint32_t entry = counts.group_hash[next];
        if (entry == root) {
            counts.group_hash[position] = root;
            return;
        }
        const std::size_t home = home_of(counts, counts.groups[entry].name);
        // An entry whose home lies cyclically in (position, next] stays where it is.
        const bool stays = position <= next ? (position < home && home <= next) : (position < home || home <= next);
        if (!stays) {
            counts.group_hash[position] = entry;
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

std::uint32_t new_bucket(network_counts& counts, std::uint32_t parent, std::uint32_t sessions, std::uint32_t fewer,
                         std::uint32_t more) {
    const std::uint32_t made =
        new_entry(counts.buckets, counts.freed_buckets, counts.buckets_made, counts.buckets_freed);
    counts.buckets[made] = {sessions, fewer, more, root, root};
    group_entry& owner = counts.groups[parent];
    (fewer == no_bucket ? owner.fewest_bucket : counts.buckets[fewer].more) = made;
    (more == no_bucket ? owner.most_bucket : counts.buckets[more].fewer) = made;
    return made;
}

void join_bucket(network_counts& counts, std::uint32_t member, std::uint32_t bucket) {
    count_bucket& joined = counts.buckets[bucket];
    counts.groups[member].bucket = bucket;
    append<&group_entry::bucket_previous, &group_entry::bucket_next>(counts.groups, joined.first, joined.last, member);
}

// Takes `member` out of its bucket, and the bucket out of its parent's list
// once it is empty.
void leave_bucket(network_counts& counts, std::uint32_t member) {
    group_entry& leaving = counts.groups[member];
    const std::uint32_t bucket = std::exchange(leaving.bucket, no_bucket);
    count_bucket& left = counts.buckets[bucket];
    unlink<&group_entry::bucket_previous, &group_entry::bucket_next>(counts.groups, left.first, left.last, member);
    if (left.first != root) {
        return;
    }
    group_entry& owner = counts.groups[leaving.parent];
    unlink<&count_bucket::fewer, &count_bucket::more>(counts.buckets, owner.fewest_bucket, owner.most_bucket, bucket);
    counts.freed_buckets[counts.buckets_freed++] = bucket;
}

// A group's count changes by one, so its new bucket is the neighbour of its
// old one, or a new bucket made beside it.
void count_one_more(network_counts& counts, std::uint32_t member) {
    group_entry& counted = counts.groups[member];
    const std::uint32_t old_bucket = counted.bucket;
    const std::uint32_t sessions = ++counted.sessions;
    const std::uint32_t above =
        old_bucket == no_bucket ? counts.groups[counted.parent].fewest_bucket : counts.buckets[old_bucket].more;
    const std::uint32_t target = above != no_bucket && counts.buckets[above].sessions == sessions
                                     ? above
                                     : new_bucket(counts, counted.parent, sessions, old_bucket, above);
    if (old_bucket != no_bucket) {
        leave_bucket(counts, member);
    }
    join_bucket(counts, member, target);
}

void count_one_fewer(network_counts& counts, std::uint32_t member) {
    group_entry& counted = counts.groups[member];
    const std::uint32_t old_bucket = counted.bucket;
    const std::uint32_t sessions = --counted.sessions;
    if (sessions == 0) {
        leave_bucket(counts, member);
        return;
    }
    const std::uint32_t below = counts.buckets[old_bucket].fewer;
    const std::uint32_t target = below != no_bucket && counts.buckets[below].sessions == sessions
                                     ? below
                                     : new_bucket(counts, counted.parent, sessions, below, old_bucket);
    leave_bucket(counts, member);
    join_bucket(counts, member, target);
}

// The group of each level around `client`, made where missing; returns the
// last, its source.
std::uint32_t source_group(network_counts& counts, const std::optional<ip_address>& address) {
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
        const std::size_t position = hash_position(counts, name);
        std::uint32_t group = counts.group_hash[position];
        if (group == root) {
            group = new_entry(counts.groups, counts.freed_groups, counts.groups_made, counts.groups_freed);
            counts.groups[group].name = name;
            counts.groups[group].parent = parent;
            counts.group_hash[position] = group;
        }
        parent = group;
    }
    return parent;
}

// The session counts toward `group` and every group above it.
void count_toward(network_counts& counts, std::uint32_t slot, std::uint32_t group) {
    group_entry& counted = counts.groups[group];
    counts.links[slot].group = group;
    append<&group_link::previous, &group_link::next>(counts.links, counted.oldest_session, counted.newest_session,
                                                     slot);
    for (std::uint32_t level = group; level != root; level = counts.groups[level].parent) {
        count_one_more(counts, level);
    }
}

// The session stops counting toward its group; networks left empty are
// forgotten.
void uncount(network_counts& counts, std::uint32_t slot) {
    const std::uint32_t group = std::exchange(counts.links[slot].group, root);
    group_entry& counted = counts.groups[group];
    unlink<&group_link::previous, &group_link::next>(counts.links, counted.oldest_session, counted.newest_session,
                                                     slot);
    for (std::uint32_t level = group; level != root;) {
        const std::uint32_t parent = counts.groups[level].parent;
        count_one_fewer(counts, level);
        if (counts.groups[level].sessions == 0 && level > local_clients) {
            remove_from_hash(counts, hash_position(counts, counts.groups[level].name));
            counts.freed_groups[counts.groups_freed++] = level;
        }
        level = parent;
    }
}

}  // namespace

std::size_t home_of(const network_counts& counts, const network& name) {
    // MurmurHash3's finalizer: every bit of its input reaches every bit of
    // its output. One half of the address at a time, with the prefix and
    // the seed chosen at start.
    const auto mixed = [](std::uint64_t value) {
        value = (value ^ (value >> 33U)) * 0xff51afd7ed558ccdU;
        value = (value ^ (value >> 33U)) * 0xc4ceb9fe1a85ec53U;
        return value ^ (value >> 33U);
    };
    std::uint64_t high = 0;
    std::uint64_t low = 0;
    std::memcpy(&high, name.address.data(), sizeof high);
    std::memcpy(&low, name.address.data() + sizeof high, sizeof low);
    const std::uint64_t home = mixed(mixed(high ^ counts.hash_seed[0] ^ name.prefix) ^ low ^ counts.hash_seed[1]);
    return static_cast<std::size_t>(home >> (64U - static_cast<unsigned>(std::countr_zero(counts.group_hash.size()))));
}

std::size_t group_capacity(std::uint32_t slots) {
    return std::size_t{slots} * deepest + local_clients + 1;
}

std::size_t hash_size(std::uint32_t slots) {
    return std::bit_ceil(group_capacity(slots) * 2);
}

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

bool has_room_for(const network_counts& counts, const std::optional<ip_address>& client) {
    const std::uint32_t source = client ? counts.group_hash[hash_position(counts, source_of(*client))] : local_clients;
    return source == root || counts.groups[source].sessions < max_sessions_per_source;
}

void count_toward_source(network_counts& counts, std::uint32_t slot, const std::optional<ip_address>& client) {
    count_toward(counts, slot, source_group(counts, client));
}

void count_toward_unknown(network_counts& counts, std::uint32_t slot) {
    count_toward(counts, slot, not_yet_known);
}

void stop_counting(network_counts& counts, std::uint32_t slot) {
    if (counts.links[slot].group != root) {
        uncount(counts, slot);
    }
}

std::uint32_t heaviest_sources_oldest(const network_counts& counts) {
    std::uint32_t group = root;
    while (counts.groups[group].most_bucket != no_bucket) {
        group = counts.buckets[counts.groups[group].most_bucket].first;
    }
    return counts.groups[group].oldest_session;
}

std::uint32_t oldest_unknown(const network_counts& counts) {
    return counts.groups[not_yet_known].oldest_session;
}

std::uint32_t widest_group_of(const network_counts& counts, std::uint32_t slot) {
    std::uint32_t group = counts.links[slot].group;
    while (group != root && counts.groups[group].parent != root) {
        group = counts.groups[group].parent;
    }
    return group;
}
