/*
 * Judges a connection from the session counts without changing them: admit it, refuse it, or name
 * a slot to close first. A newcomer is judged on arrival; one whose client was unknown then gets
 * its source's limit checked once its address is named. Nothing is closed or counted here, so
 * carrying out the verdict is left to the caller.
 */
#include "admission.hpp"

namespace {

constexpr admission refused(refusal why) {
    return {admission::verdict::refuse, why, 0, {}};
}

// Where closing `slot` makes room: what its group and the widest network
// around it held.
room_made room_at(const network_counts& networks, std::uint32_t slot) {
    // Works only while the slot is still counted, so both totals include the session about to
    // close.
    const std::uint32_t group = networks.links[slot].group;
    room_made room{.level = room_level::unknown,
                   .group = name_of(networks.groups[group].name),
                   .group_sessions = networks.groups[group].sessions,
                   .widest = {},
                   .widest_sessions = 0};
    if (group == local_clients) {
        room.level = room_level::local;
    } else if (group != not_yet_known) {
        const group_entry& widest = networks.groups[widest_group_of(networks, slot)];
        // An IPv4 /16 is stored as a /112, so the ff bytes at 10 and 11 survive masking and still
        // mark it as IPv4.
        room.level = is_ipv4(widest.name.address) ? room_level::ipv4_16 : room_level::ipv6_32;
        room.widest = name_of(widest.name);
        room.widest_sessions = widest.sessions;
    }
    return room;
}

}  // namespace

admission judge_newcomer(const network_counts& networks, std::uint32_t oldest_lingering,
                         const std::optional<ip_address>& client, bool known, bool full) {
    // Tested before the free slots, so a source at its limit never displaces another session.
    if (known && !has_room_for(networks, client)) {
        return refused(refusal::source_limit);
    }
    if (!full) {
        return {};
    }
    if (oldest_lingering != 0) {
        return {admission::verdict::make_room, refusal::made_room, oldest_lingering, {}};
    }
    const std::uint32_t closing = known ? heaviest_sources_oldest(networks) : oldest_unknown(networks);
    if (closing == 0) {
        return refused(known ? refusal::no_descriptor : refusal::no_room_before_header);
    }
    return {admission::verdict::make_room, refusal::made_room, closing, room_at(networks, closing)};
}

admission judge_identified(const network_counts& networks, const ip_address& client) {
    return has_room_for(networks, client) ? admission{} : refused(refusal::source_limit);
}
