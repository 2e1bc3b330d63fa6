/*
 * Drives the server from one thread: each turn sleeps in epoll until an event or the nearest due
 * moment, dispatches the events, then does the work that depends on the clock. Connection events
 * are served on the spot, while a listener's event is only noted and acted on at the end of the
 * turn. The core's `draining` flag links the signal handling to the loop's exit: once it is set,
 * the loop returns after the first turn that ends with no players held.
 */
#include "serving.hpp"

#include <algorithm>
#include <array>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>

namespace {

void log_stopped(serving_state& serving, std::int64_t now_ms) {
    connection_core& core = serving.core;
    const std::uint64_t served = core.counters.sessions_answered();
    const std::uint32_t cut_short = players_held(core);
    // Given a time one second ahead, so that held counts due within that second come out before
    // the closing line, not after it or never.
    write_held_counts(core.log, now_ms + 1000);
    std::array<char, 64> cut{};
    if (cut_short > 0) {
        static_cast<void>(
            std::snprintf(cut.data(), cut.size(), "; %" PRIu32 " cut short by a second request to stop", cut_short));
    }
    log_line(core.log, log_kind::stopped, now_ms, "stopped after serving %" PRIu64 " %s%s", served,
             sessions_word(served), cut.data());
}

// A first request to stop ends accepting players; a second ends the server.
// The other signals taken change nothing: there is nothing to reload.
void take_signals(serving_state& serving, std::int64_t now_ms) {
    const signals_taken taken = take_signals(serving.core.loop);
    for (const int number : std::span(taken.others).first(taken.other_count)) {
        log_line(serving.core.log, log_kind::signal_taken, now_ms,
                 "took SIG%s: there is nothing to reload or reopen; serving on as before", sigabbrev_np(number));
    }
    // One turn may take several requests, so they are handled one by one: with two taken together,
    // the first starts the draining and the second, finding it started, ends the process.
    for (std::size_t request = taken.stop_requests; request > 0; --request) {
        if (serving.core.draining) {
            // Logged before the closing, because the number cut short is read from the players
            // still held.
            log_stopped(serving, now_ms);
            close_every(serving.core, close_reason::server_stopping);
            std::exit(0);
        }
        stop_listening(serving, now_ms);
        const std::uint32_t open = players_held(serving.core);
        log_line(serving.core.log, log_kind::stopping, now_ms,
                 "stopping: no longer accepting; letting %" PRIu32 " open %s end", open, sessions_word(open));
    }
}

// Milliseconds until the loop must wake by itself, or -1 for never.
int time_to_wake(const serving_state& serving, std::int64_t now_ms) {
    // The earliest moment that is not -1 wins: at 1000, moments of 1500, -1 and 1200 give a wait
    // of 200. One already past, say 900, gives 0, since a negative result would make epoll wait
    // without end.
    std::int64_t due = -1;
    for (const std::int64_t moment :
         {serving.core.earliest_due_ms, next_pause_end_ms(serving), held_counts_due_ms(serving.core.log)}) {
        if (moment >= 0 && (due < 0 || moment < due)) {
            due = moment;
        }
    }
    return due < 0 ? -1 : static_cast<int>(std::max<std::int64_t>(due - now_ms, 0));
}

}  // namespace

int serve(serving_state& serving) {
    connection_core& core = serving.core;
    for (;;) {
        std::int64_t now_ms = monotonic_ms();
        const std::span<const epoll_event> ready = wait_for_events(core.loop, time_to_wake(serving, now_ms));
        // Read again because the wait may have lasted long; deadlines and pauses are judged by the
        // time after it.
        now_ms = monotonic_ms();
        for (const epoll_event& event : ready) {
            const event_source source = source_of(event);
            switch (source.kind) {
            case source_kind::connection:
                serve_ready(core, source.index, event.events, now_ms);
                break;
            case source_kind::listener:
                note_waiting(serving, source.index);
                break;
            case source_kind::signals:
                take_signals(serving, now_ms);
                break;
            }
        }
        // Comes after the events, so that a client whose bytes arrived in this turn is served
        // before its deadline is looked at.
        close_overdue(core, now_ms);
        end_pauses(serving, now_ms);
        // Last in the turn: accepting may reuse a descriptor whose events
        // were taken above.
        accept_waiting(serving, now_ms);
        write_held_counts(core.log, now_ms);
        if (serving.core.draining && players_held(core) == 0) {
            log_stopped(serving, now_ms);
            return 0;
        }
    }
}
