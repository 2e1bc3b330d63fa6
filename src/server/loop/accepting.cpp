#include "accepting.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <span>

#include "admission.hpp"
#include "serving.hpp"
#include "taking_in.hpp"

namespace {

// How long a listener waits after accepting on it failed, or every
// listener while the descriptor limit leaves no slot.
constexpr std::int64_t back_off_ms = 100;

// Connections taken off the queues in one turn of the loop, so that no
// flood of them holds up the sessions in progress for long.
constexpr std::size_t accepts_per_turn = 64;

// A pause that ends at `until`: the loop wakes for it.
void note_pause(listener_watches& watches, std::int64_t until) {
    if (watches.earliest_pause_end_ms < 0 || until < watches.earliest_pause_end_ms) {
        watches.earliest_pause_end_ms = until;
    }
}

// Every listener waits, for want of descriptors.
void pause_every_listener(serving_state& serving, std::int64_t now_ms) {
    serving.watches.paused_until_ms = now_ms + back_off_ms;
    note_pause(serving.watches, serving.watches.paused_until_ms);
    watch_listeners(serving, now_ms);
}

// Accepting on listener `which`, or watching it, failed in a way that may
// last (it no longer listens, the system lacks memory or watches): it alone
// waits, and is tried again, and the others go on.
void hold_back(serving_state& serving, std::size_t which, const char* what_failed, int failure, std::int64_t now_ms) {
    serving.watches.each[which].paused_until_ms = now_ms + back_off_ms;
    note_pause(serving.watches, now_ms + back_off_ms);
    log_line(serving.core.log, log_kind::listener_failed, now_ms,
             "cannot %s listening socket %zu of %zu (%s, %s): trying it again in %" PRId64 " ms", what_failed,
             which + 1, serving.listeners.count, strerrorname_np(failure), strerrordesc_np(failure), back_off_ms);
}

// What came of trying to take one connection off a listener's queue.
enum class accepted : std::uint8_t {
    one,          // one was taken (served, or closed at once): more may wait
    none_left,    // its queue is empty, or it waits alone after a failure
    every_waits,  // every listener waits for descriptors
};

// Out of descriptors although the table said otherwise (the limit was
// lowered under it): the spare descriptor makes room to take the waiting
// connection off the queue and close it, so that accepting never spins on
// it.
accepted refuse_for_want_of_descriptors(serving_state& serving, const listener& on, std::int64_t now_ms) {
    if (serving.core.descriptors.spare < 0) {
        pause_every_listener(serving, now_ms);
        log_line(serving.core.log, log_kind::back_off, now_ms,
                 "cannot accept (EMFILE, the descriptor limit): waiting %" PRId64 " ms", back_off_ms);
        return accepted::every_waits;
    }
    give_up_spare(serving.core.descriptors);
    const int refused = accept4(on.descriptor, nullptr, nullptr, SOCK_CLOEXEC);
    if (refused >= 0) {
        count_one(serving.core.counters.accepted, on.speaks);
        tell_refusal(serving.core, refusal::no_descriptor, std::nullopt, now_ms);
        close_untaken(serving.core, refused, on.speaks, refused_for(refusal::no_descriptor));
    }
    take_spare_again(serving.core.descriptors);
    return refused >= 0 ? accepted::one : accepted::every_waits;
}

// A connection taken off a listener's queue, or what came of trying.
struct taken_off {
    int descriptor = -1;
    std::optional<ip_address> peer;
    accepted outcome = accepted::one;
};

taken_off take_off_queue(serving_state& serving, std::size_t which, std::int64_t now_ms) {
    const listener& on = serving.listeners.all[which];
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    const int descriptor =
        accept4(on.descriptor, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (descriptor >= 0) {
        count_one(serving.core.counters.accepted, on.speaks);
        return {descriptor, address_of(peer), accepted::one};
    }
    const int failure = errno;
    if (failure == EAGAIN || failure == EWOULDBLOCK) {
        return {-1, std::nullopt, accepted::none_left};
    }
    if (failure == EINTR || failure == ECONNABORTED || failure == EPROTO) {
        return {-1, std::nullopt, accepted::one};  // gone before it was taken: try the next one
    }
    if (failure == EMFILE) {
        raise_descriptor_limit(serving.core.descriptors);
        return {-1, std::nullopt, refuse_for_want_of_descriptors(serving, on, now_ms)};
    }
    hold_back(serving, which, "accept on", failure, now_ms);
    watch_listeners(serving, now_ms);
    return {-1, std::nullopt, accepted::none_left};
}

// Closes a connection so that a newcomer, judged fit to be served, can be
// taken in, and tells whom it was.
void close_to_make_room(serving_state& serving, const admission& judged, std::int64_t now_ms) {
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
    count_one(core.counters.room_made, room.level);
    close_connection(core, judged.closing, refused_for(refusal::made_room));
}

// A connection just accepted on `descriptor` from `peer`, on a players'
// listener: judged by admission from what the core has seen of it, then
// closed at once without a word, or taken in, room made for it when the
// table is `full`.
void welcome_player(serving_state& serving, protocol speaks, int descriptor, const std::optional<ip_address>& peer,
                    bool full, bool in_batches, std::int64_t now_ms) {
    connection_core& core = serving.core;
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
        tell_refusal(core, judged.why, seen.known ? seen.client : peer, now_ms);
        close_untaken(core, descriptor, speaks, refused_for(judged.why));
        return;
    }
    if (judged.is == admission::verdict::make_room) {
        close_to_make_room(serving, judged, now_ms);
    }
    take_in(core, slot, seen, now_ms);
}

// A connection held apart from the players (a scrape) is taken whatever the
// players' table holds, on descriptors set aside, the oldest of its kind
// making room for it; its request usually comes with it.
accepted accept_apart(serving_state& serving, std::size_t which, std::int64_t now_ms) {
    connection_core& core = serving.core;
    const protocol speaks = serving.listeners.all[which].speaks;
    const taken_off taken = take_off_queue(serving, which, now_ms);
    if (taken.descriptor < 0) {
        return taken.outcome;
    }
    const protocol_handler& handler = handler_of(core, speaks);
    if (held_of(core, speaks) >= *handler.held_apart) {
        close_connection(core, longest_in(core.table, handler.first_phase), refused_for(refusal::made_room));
    }
    const auto slot = static_cast<std::uint32_t>(taken.descriptor);
    take_in(core, slot, first_look(core, slot, speaks, taken.peer, true, now_ms), now_ms);
    return accepted::one;
}

accepted accept_one(serving_state& serving, std::size_t which, std::int64_t now_ms) {
    const listener& on = serving.listeners.all[which];
    if (handler_of(serving.core, on.speaks).held_apart) {
        return accept_apart(serving, which, now_ms);
    }
    if (serving.core.draining) {
        return accepted::none_left;  // a player's listener waits for the next server
    }
    descriptor_budget& budget = serving.core.descriptors;
    const std::uint32_t players = players_held(serving.core);
    if (players >= usable_slots(budget)) {
        raise_descriptor_limit(budget);  // it may have been raised meanwhile
    }
    if (usable_slots(budget) == 0) {
        pause_every_listener(serving, now_ms);
        log_line(serving.core.log, log_kind::no_slot, now_ms,
                 "the descriptor limit %" PRIu64 " leaves no connection slot: reading it again in %" PRId64 " ms",
                 budget.limit, back_off_ms);
        return accepted::every_waits;
    }
    // Held beyond the limit, the connections cannot make room for one
    // another: a closed one may leave a descriptor the limit forbids.
    if (players > usable_slots(budget)) {
        return refuse_for_want_of_descriptors(serving, on, now_ms);
    }
    const bool full = players == usable_slots(budget);
    if (full) {
        give_up_spare(budget);
    }
    const taken_off taken = take_off_queue(serving, which, now_ms);
    if (taken.descriptor >= 0 && static_cast<std::uint64_t>(taken.descriptor) >= budget.capacity) {
        close_untaken(serving.core, taken.descriptor, on.speaks, refused_for(refusal::no_descriptor));
    } else if (taken.descriptor >= 0) {
        welcome_player(serving, on.speaks, taken.descriptor, taken.peer, full, serving.watches.each[which].in_batches,
                       now_ms);
    }
    take_spare_again(budget);
    return taken.outcome;
}

}  // namespace

void watch_listeners(serving_state& serving, std::int64_t now_ms) {
    for (std::size_t which = 0; which < serving.listeners.count; ++which) {
        listener_watches::one& watching = serving.watches.each[which];
        const listener& one = serving.listeners.all[which];
        // Stopping, the server takes no player, and answers scrapes until it
        // exits.
        const bool accepting = !serving.core.draining || handler_of(serving.core, one.speaks).held_apart;
        const bool wanted =
            accepting && serving.watches.paused_until_ms < 0 && watching.paused_until_ms < 0 && one.descriptor >= 0;
        if (wanted && !watching.watched) {
            if (const int failure = watch(serving.core.loop, one.descriptor, EPOLLIN,
                                          {source_kind::listener, static_cast<std::uint32_t>(which)});
                failure != 0) {
                // Unwatched, it is accepted on as its pause ends, whether
                // anything waits there or not.
                hold_back(serving, which, "watch", failure, now_ms);
                continue;
            }
        } else if (!wanted && watching.watched) {
            stop_watching(serving.core.loop, one.descriptor);
        }
        watching.watched = wanted;
        watching.waiting = watching.waiting && wanted;
    }
}

void note_waiting(serving_state& serving, std::size_t which) {
    serving.watches.each[which].waiting = true;
}

void end_pauses(serving_state& serving, std::int64_t now_ms) {
    listener_watches& watches = serving.watches;
    if (watches.earliest_pause_end_ms < 0 || now_ms < watches.earliest_pause_end_ms) {
        return;
    }
    const auto over = [now_ms](std::int64_t until) { return until >= 0 && now_ms >= until; };
    const bool every_pause_over = over(watches.paused_until_ms);
    if (every_pause_over) {
        watches.paused_until_ms = -1;
        raise_descriptor_limit(serving.core.descriptors);
    }
    for (listener_watches::one& watching : watches.each) {
        if (every_pause_over || over(watching.paused_until_ms)) {
            watching.paused_until_ms = over(watching.paused_until_ms) ? -1 : watching.paused_until_ms;
            watching.waiting = true;
        }
    }
    watches.earliest_pause_end_ms = watches.paused_until_ms;
    for (const listener_watches::one& watching : watches.each) {
        if (watching.paused_until_ms >= 0) {
            note_pause(watches, watching.paused_until_ms);
        }
    }
    watch_listeners(serving, now_ms);
}

std::int64_t next_pause_end_ms(const serving_state& serving) {
    return serving.watches.earliest_pause_end_ms;
}

void accept_waiting(serving_state& serving, std::int64_t now_ms) {
    take_spare_again(serving.core.descriptors);
    listener_watches& watches = serving.watches;
    const std::size_t count = serving.listeners.count;
    if (count == 0) {
        return;
    }
    // A listener still readable after a turn took one from it had more:
    // its clients come in batches. One not readable had none.
    std::array<std::uint32_t, max_listeners> taken{};
    for (listener_watches::one& watching : std::span(watches.each).first(count)) {
        watching.in_batches = watching.in_batches || (watching.waiting && watching.taken_one_of_more);
        watching.taken_one_of_more = false;
    }
    std::size_t budget = accepts_per_turn;
    for (bool any_waiting = true; any_waiting && budget > 0;) {
        any_waiting = false;
        for (std::size_t turn = 0; turn < count && budget > 0; ++turn) {
            const std::size_t which = (watches.first_to_accept + turn) % count;
            listener_watches::one& watching = watches.each[which];
            if (!watching.waiting) {
                continue;
            }
            --budget;
            switch (accept_one(serving, which, now_ms)) {
            case accepted::one:
                ++taken[which];
                any_waiting = true;
                // Taken one at a time, the next is told by epoll.
                watching.taken_one_of_more = !watching.in_batches;
                watching.waiting = watching.in_batches;
                break;
            case accepted::none_left:
                // A batch of one: the next turn takes one at a time.
                watching.in_batches = watching.in_batches && taken[which] > 1;
                watching.waiting = false;
                break;
            case accepted::every_waits:
                budget = 0;
                break;
            }
        }
    }
    watches.first_to_accept = (watches.first_to_accept + 1) % count;
    // Epoll tells again next turn of the listeners still readable.
    for (listener_watches::one& watching : watches.each) {
        watching.waiting = false;
    }
}

void stop_listening(serving_state& serving, std::int64_t now_ms) {
    begin_drain(serving.core);
    watch_listeners(serving, now_ms);
    for (listener& one : std::span(serving.listeners.all).first(serving.listeners.count)) {
        if (one.opened_here && !handler_of(serving.core, one.speaks).held_apart) {
            stop_listening_on(one);
        }
    }
}
