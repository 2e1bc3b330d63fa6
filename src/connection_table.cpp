/*
 * Keeps sessions in fixed arrays laid over one block of memory and linked by index, so nothing
 * here allocates. A session in use stands in the queue of its phase and, once counted, also in its
 * source's list, oldest first. Sources are found by key through an open-addressed hash and ranked
 * by session count in a binary heap. Counting a session may create a source and raises it in the
 * heap; uncounting lowers the source or forgets it. The table is laid out first, and a slot must
 * be taken in before it is moved on or released.
 */
#include "connection_table.hpp"

#include <netinet/in.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>

namespace {

// Aligned for the widest member of every array.
constexpr std::size_t aligned(std::size_t bytes) {
    // Rounds up to a multiple of 8: 12 becomes 19, and clearing the low three bits gives 16, while
    // 16 stays 16.
    return (bytes + 7) & ~std::size_t{7};
}

// The next `count` items of a zero-filled region; all of them are arrays of
// plain numbers, for which zero bytes are their empty state.
template <typename item>
std::span<item> carve(std::byte*& next, std::size_t count) {
    auto* const items = reinterpret_cast<item*>(next);
    // The padding keeps the next array aligned too, provided the region itself began on an 8-byte
    // boundary.
    next += aligned(sizeof(item) * count);
    return {items, count};
}

// At most half full, so that probing stays short.
std::uint32_t hash_size(std::uint32_t capacity) {
    // A power of two lets a mask replace the remainder: 1000 sessions give 2000, rounded up to
    // 2048. Capacity 0 is taken as 1, so the hash never has size zero.
    return std::bit_ceil(std::max<std::uint32_t>(capacity, 1) * 2);
}

// Mixes both halves of the key with the table's seed, so that where a source lands depends on the
// seed as well as its address, then masks the result to the hash's size.
std::size_t home_of(const connection_table& table, const source_key& key) {
    std::uint64_t mixed = (key.high ^ table.hash_seed[0]) * 0x9e3779b97f4a7c15U;
    mixed = ((mixed ^ (mixed >> 29U)) ^ key.low ^ table.hash_seed[1]) * 0xbf58476d1ce4e5b9U;
    mixed ^= mixed >> 32U;
    return static_cast<std::size_t>(mixed) & (table.source_hash.size() - 1);
}

// The position in the hash that holds `key`, or the empty one where it would go.
std::size_t hash_position(const connection_table& table, const source_key& key) {
    const std::size_t mask = table.source_hash.size() - 1;
    std::size_t at = home_of(table, key);
    // Ends even for an unknown key, because a hash at most half full has an empty position to stop
    // at.
    while (table.source_hash[at] != none && table.sources[table.source_hash[at]].key != key) {
        at = (at + 1) & mask;
    }
    return at;
}

// Removes the entry at `at`, moving later entries of the same probe run back
// so that no run is broken by the hole.
void remove_from_hash(connection_table& table, std::size_t at) {
    const std::size_t mask = table.source_hash.size() - 1;
    for (std::size_t next = (at + 1) & mask;; next = (next + 1) & mask) {
        const std::uint32_t entry = table.source_hash[next];
        if (entry == none) {
            table.source_hash[at] = none;
            return;
        }
        // With 8 positions, a hole at 6 and an entry at 1: home 7 lies after the hole, so the
        // entry stays; home 5 lies before it, so a search from 5 would stop at the hole, and the
        // entry must fill it.
        const std::size_t home = home_of(table, table.sources[entry].key);
        // An entry whose home lies cyclically in (at, next] must stay where it is.
        const bool stays = at <= next ? (at < home && home <= next) : (at < home || home <= next);
        if (!stays) {
            table.source_hash[at] = entry;
            // The moved entry leaves a new hole, which the rest of the run is now checked against.
            at = next;
        }
    }
}

// Whether source `a` comes before `b` in the heap: more sessions, or as many
// with an older oldest session.
bool comes_first(const connection_table& table, std::uint32_t a, std::uint32_t b) {
    const source_entry& first = table.sources[a];
    const source_entry& second = table.sources[b];
    if (first.sessions != second.sessions) {
        return first.sessions > second.sessions;
    }
    // Reads each source's oldest session, so both sources must have one by the time equal counts
    // are compared.
    return table.slots[first.oldest].seniority < table.slots[second.oldest].seniority;
}

// Writes both directions of the link; a source's heap_position must match its place in
// by_sessions, or later sifts would start from the wrong source.
void place_in_heap(connection_table& table, std::uint32_t position, std::uint32_t entry) {
    table.by_sessions[position] = entry;
    table.sources[entry].heap_position = position;
}

// Moves a source up past each parent it comes before. The parents shift down one by one, and the
// source itself is written once, at its final place.
void sift_up(connection_table& table, std::uint32_t position) {
    const std::uint32_t entry = table.by_sessions[position];
    while (position > 0) {
        const std::uint32_t parent = (position - 1) / 2;
        if (!comes_first(table, entry, table.by_sessions[parent])) {
            break;
        }
        place_in_heap(table, position, table.by_sessions[parent]);
        position = parent;
    }
    place_in_heap(table, position, entry);
}

void sift_down(connection_table& table, std::uint32_t position) {
    const std::uint32_t entry = table.by_sessions[position];
    for (;;) {
        // The children of position 2 are 5 and 6; the one that comes first is compared, since it
        // would become the other's parent.
        std::uint32_t child = position * 2 + 1;
        if (child >= table.source_count) {
            break;
        }
        if (child + 1 < table.source_count &&
            comes_first(table, table.by_sessions[child + 1], table.by_sessions[child])) {
            ++child;
        }
        if (!comes_first(table, table.by_sessions[child], entry)) {
            break;
        }
        place_in_heap(table, position, table.by_sessions[child]);
        position = child;
    }
    place_in_heap(table, position, entry);
}

// Takes a forgotten entry if there is one, else the next unused. `hash_at` must be the empty
// position found for this key, with no change to the hash in between.
std::uint32_t new_source(connection_table& table, const source_key& key, std::size_t hash_at) {
    std::uint32_t entry = table.free_source;
    if (entry != none) {
        // In a forgotten entry, heap_position holds the next free entry instead of a place in the
        // heap.
        table.free_source = table.sources[entry].heap_position;
    } else {
        // Counting up before use numbers entries from 1, which leaves entry 0 unused.
        entry = ++table.sources_made;
    }
    table.sources[entry] = {key, 0, 0, none, none};
    table.source_hash[hash_at] = entry;
    // With no sessions yet, the source belongs last, so it needs no sifting until its first
    // session is counted.
    place_in_heap(table, table.source_count++, entry);
    return entry;
}

void forget_source(connection_table& table, std::uint32_t entry) {
    const std::uint32_t position = table.sources[entry].heap_position;
    const std::uint32_t last = table.by_sessions[--table.source_count];
    if (last != entry) {
        // The last source fills the gap. It may come from another branch of the heap, so it can
        // belong higher or lower than the one removed; at most one of the two sifts moves it.
        place_in_heap(table, position, last);
        sift_up(table, position);
        sift_down(table, table.sources[last].heap_position);
    }
    // The hash must be cleared while the entry still has its key, and before the entry goes on the
    // free list.
    remove_from_hash(table, hash_position(table, table.sources[entry].key));
    table.sources[entry].heap_position = table.free_source;
    table.free_source = entry;
}

// Appends at the end, so a queue runs in the order its sessions entered the phase. `which` must
// equal the session's `at`, from which leave_queue finds the queue again.
void join_queue(connection_table& table, std::uint32_t slot, phase which) {
    phase_queue& queue = table.queues[static_cast<std::size_t>(which)];
    connection& joining = table.slots[slot];
    joining.queue_previous = queue.last;
    joining.queue_next = none;
    (queue.last == none ? queue.first : table.slots[queue.last].queue_next) = slot;
    queue.last = slot;
}

// Joins the neighbours to each other but leaves the slot's own links stale; the caller must queue
// it again or clear it.
void leave_queue(connection_table& table, std::uint32_t slot) {
    phase_queue& queue = table.queues[static_cast<std::size_t>(table.slots[slot].at)];
    const connection& leaving = table.slots[slot];
    (leaving.queue_previous == none ? queue.first : table.slots[leaving.queue_previous].queue_next) =
        leaving.queue_next;
    (leaving.queue_next == none ? queue.last : table.slots[leaving.queue_next].queue_previous) = leaving.queue_previous;
}

// The session stops counting toward its source.
void uncount(connection_table& table, std::uint32_t slot) {
    connection& session = table.slots[slot];
    // Setting the source to none here keeps a session uncounted on lingering from being uncounted
    // again on release.
    const std::uint32_t entry = std::exchange(session.source, none);
    source_entry& source = table.sources[entry];
    (session.source_previous == none ? source.oldest : table.slots[session.source_previous].source_next) =
        session.source_next;
    (session.source_next == none ? source.newest : table.slots[session.source_next].source_previous) =
        session.source_previous;
    if (--source.sessions == 0) {
        forget_source(table, entry);
    } else {
        // The source has only lost a session, so it can only move down.
        sift_down(table, source.heap_position);
    }
}

}  // namespace

// Gives IPv4 peers their IPv4-mapped IPv6 form, so both families share one format. Any other
// family gives sixteen zero bytes.
std::array<std::uint8_t, 16> address_of(const sockaddr_storage& peer) {
    std::array<std::uint8_t, 16> address{};
    if (peer.ss_family == AF_INET) {
        sockaddr_in ipv4{};
        std::memcpy(&ipv4, &peer, sizeof ipv4);
        address[10] = 0xff;
        address[11] = 0xff;
        std::memcpy(&address[12], &ipv4.sin_addr, sizeof ipv4.sin_addr);
    } else if (peer.ss_family == AF_INET6) {
        sockaddr_in6 ipv6{};
        std::memcpy(&ipv6, &peer, sizeof ipv6);
        std::memcpy(address.data(), &ipv6.sin6_addr, address.size());
    }
    return address;
}

source_key source_of(const sockaddr_storage& peer) {
    return source_of(address_of(peer));
}

source_key source_of(const std::array<std::uint8_t, 16>& address) {
    std::array<std::uint8_t, 16> counted = address;
    constexpr std::array<std::uint8_t, 12> mapped_prefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (!std::equal(mapped_prefix.begin(), mapped_prefix.end(), counted.begin())) {
        // IPv6 addresses are counted by their first 64 bits: two that differ only in the last byte
        // share a key. IPv4 addresses keep all their bytes and count singly.
        std::fill(counted.begin() + 8, counted.end(), 0);
    }
    source_key key;
    std::memcpy(&key.high, counted.data(), sizeof key.high);
    std::memcpy(&key.low, counted.data() + sizeof key.high, sizeof key.low);
    return key;
}

// Undoes the copying in source_of, but for IPv6 the last eight bytes come back as zeros.
std::array<std::uint8_t, 16> address_bytes(const source_key& source) {
    std::array<std::uint8_t, 16> address{};
    std::memcpy(address.data(), &source.high, sizeof source.high);
    std::memcpy(address.data() + sizeof source.high, &source.low, sizeof source.low);
    return address;
}

bool is_ipv4(const source_key& source) {
    const std::array<std::uint8_t, 16> address = address_bytes(source);
    return std::all_of(address.begin(), address.begin() + 10, [](std::uint8_t byte) { return byte == 0; }) &&
           address[10] == 0xff && address[11] == 0xff;
}

// Must add up the same arrays and counts that lay_out_table carves. For capacity 3 the hash takes
// 8 positions, 32 bytes, and the heap's 12 bytes are padded to 16.
std::size_t table_bytes(std::uint32_t capacity) {
    return aligned(sizeof(connection) * capacity) + aligned(sizeof(source_entry) * (std::size_t{capacity} + 1)) +
           aligned(sizeof(std::uint32_t) * hash_size(capacity)) + aligned(sizeof(std::uint32_t) * capacity);
}

// The memory must be zero-filled, 8-byte aligned and at least table_bytes(capacity) long. The
// table only points into it, so it must outlive the table.
connection_table lay_out_table(std::span<std::byte> memory, std::uint32_t capacity,
                               std::array<std::uint64_t, 2> hash_seed) {
    std::byte* next = memory.data();
    connection_table table;
    table.slots = carve<connection>(next, capacity);
    table.sources = carve<source_entry>(next, std::size_t{capacity} + 1);
    table.source_hash = carve<std::uint32_t>(next, hash_size(capacity));
    table.by_sessions = carve<std::uint32_t>(next, capacity);
    table.hash_seed = hash_seed;
    return table;
}

// The slot must not be in use: its old links are wiped without being unhooked. The session counts
// toward no source until count_toward.
void take_in(connection_table& table, std::uint32_t slot, phase first, std::int64_t now_ms) {
    connection& session = table.slots[slot];
    session = {};
    session.phase_began_ms = now_ms;
    session.at = first;
    join_queue(table, slot, first);
    ++table.in_use;
}

bool count_toward(connection_table& table, std::uint32_t slot, const source_key& source) {
    const std::size_t hash_at = hash_position(table, source);
    std::uint32_t entry = table.source_hash[hash_at];
    // The limit is checked before anything changes, so a refusal leaves the table as it was.
    if (entry != none && table.sources[entry].sessions >= max_sessions_per_source) {
        return false;
    }
    if (entry == none) {
        entry = new_source(table, source, hash_at);
    }
    connection& session = table.slots[slot];
    session.source = entry;
    // Set before sift_up, which compares seniority between sources with equal counts; a lower
    // number is older.
    session.seniority = ++table.counted;
    source_entry& counted = table.sources[entry];
    session.source_previous = counted.newest;
    session.source_next = none;
    (counted.newest == none ? counted.oldest : table.slots[counted.newest].source_next) = slot;
    counted.newest = slot;
    ++counted.sessions;
    sift_up(table, counted.heap_position);
    return true;
}

bool admit(connection_table& table, std::uint32_t slot, const source_key& source, std::int64_t now_ms) {
    take_in(table, slot, phase::awaiting_number, now_ms);
    if (!count_toward(table, slot, source)) {
        // The session was already queued, so a refusal has to take it out again, which leaves the
        // slot cleared.
        release(table, slot);
        return false;
    }
    return true;
}

void move_to(connection_table& table, std::uint32_t slot, phase next, std::int64_t now_ms) {
    // Has to run before `at` changes, because it picks the queue by the old phase.
    leave_queue(table, slot);
    connection& session = table.slots[slot];
    session.at = next;
    session.phase_began_ms = now_ms;
    join_queue(table, slot, next);
    // A lingering session keeps its slot but no longer uses up its source's allowance.
    if (next == phase::lingering && session.source != none) {
        uncount(table, slot);
    }
}

void release(connection_table& table, std::uint32_t slot) {
    leave_queue(table, slot);
    if (table.slots[slot].source != none) {
        uncount(table, slot);
    }
    // Cleared last, since the steps above still read the slot's links and source.
    table.slots[slot] = {};
    --table.in_use;
}

// Only names a slot and releases nothing; none means there is no candidate.
std::uint32_t room_to_make(const connection_table& table) {
    for (const phase first_to_go : {phase::lingering, phase::awaiting_header}) {
        if (const std::uint32_t slot = longest_in(table, first_to_go); slot != none) {
            return slot;
        }
    }
    // The heap's top is the source with most sessions: with 5 against 3, the first loses its
    // oldest. On a tie, the source whose oldest session is older gives it up.
    return table.source_count == 0 ? none : table.sources[table.by_sessions[0]].oldest;
}
