/*
 * Runs a just-accepted connection through a chain of checks in which the first failure closes it:
 * the peer's right to send a PROXY header, the core's first look, then admission's verdict. Only a
 * connection that passes them all reaches take_in, and when the verdict asks for room the chosen
 * connection is closed just before that. The descriptor number doubles as the connection's slot in
 * the core, so the caller hands over a descriptor that is open and not yet held there.
 */
#include "admitting.hpp"

#include <cinttypes>
#include <cstdio>

#include "admission.hpp"
#include "serving.hpp"
#include "taking_in.hpp"

namespace {

// Closes a connection so that a newcomer, judged fit to be served, can be
// taken in, and tells whom it was.
void close_to_make_room(serving_state& serving, const admission& judged, std::int64_t now_ms) {
    // The case decides which fields of `room` are read: only the network levels use both groups, a
    // lingering connection uses neither.
    connection_core& core = serving.core;
    const room_made& room = judged.room;
    std::array<char, 256> whom{};
    switch (room.level) {
    case room_level::lingering:
        static_cast<void>(std::snprintf(whom.data(), whom.size(), "lingering connection"));
        break;
    case room_level::unknown:
        static_cast<void>(std::snprintf(whom.data(), whom.size(),
                                        "connection still awaiting its PROXY header, of %" PRIu32 " awaiting theirs,",
                                        room.group_sessions));
        break;
    case room_level::local:
        static_cast<void>(std::snprintf(whom.data(), whom.size(), "session of local clients, which held %" PRIu32 ",",
                                        room.group_sessions));
        break;
    case room_level::ipv4_16:
    case room_level::ipv6_32:
        static_cast<void>(std::snprintf(
            whom.data(), whom.size(), "session of %s, which held %" PRIu32 ", within %s, which held %" PRIu32 ",",
            room.group.text.data(), room.group_sessions, room.widest.text.data(), room.widest_sessions));
        break;
    }
    log_line(core.log, log_kind::made_room, now_ms, refusal_table[index_of(refusal::made_room)].sentence, whom.data());
    // Counted and logged before the close, each under the same made_room reason that the close
    // itself is given.
    count_one(core.counters.room_made, room.level);
    close_connection(core, judged.closing, refused_for(refusal::made_room));
}

}  // namespace

void welcome_player(serving_state& serving, protocol speaks, int descriptor, const std::optional<ip_address>& peer,
                    bool full, bool in_batches, std::int64_t now_ms) {
    connection_core& core = serving.core;
    // A peer without an address counts as untrusted here, since there is nothing to compare with
    // the trusted networks.
    if (core.expects_header && (!peer || !is_trusted(serving.options, *peer))) {
        tell_refusal(core, refusal::untrusted, peer, now_ms);
        close_untaken(core, descriptor, speaks, refused_for(refusal::untrusted));
        return;
    }
    const auto slot = static_cast<std::uint32_t>(descriptor);
    const newcomer seen = first_look(core, slot, speaks, peer, in_batches, now_ms);
    if (seen.closing) {
        close_untaken(core, descriptor, speaks, *seen.closing);
        return;
    }
    const admission judged = judge_newcomer(core.table.networks, longest_in(core.table, session_phase::lingering),
                                            seen.client, seen.known, full);
    if (judged.is == admission::verdict::refuse) {
        // The log names the client when the first look learned it; otherwise it can name only the
        // peer, which behind a balancer is the balancer.
        tell_refusal(core, judged.why, seen.known ? seen.client : peer, now_ms);
        close_untaken(core, descriptor, speaks, refused_for(judged.why));
        return;
    }
    if (judged.is == admission::verdict::make_room) {
        close_to_make_room(serving, judged, now_ms);
    }
    take_in(core, slot, seen, now_ms);
}
