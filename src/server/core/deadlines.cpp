/*
 * Ends the connections that have outstayed their phase, taking them from the head of each phase's
 * queue, then works out from the remaining heads when to look again.
 */
#include "deadlines.hpp"

#include <algorithm>
#include <array>

#include "connections.hpp"

void close_overdue(connection_core& core, std::int64_t now_ms) {
    if (core.earliest_due_ms < 0 || now_ms < core.earliest_due_ms) {
        return;
    }
    // Starts at 1 because entry 0 is free, whose length of -1 is no deadline.
    for (std::size_t phase = 1; phase < session_phases; ++phase) {
        const auto which = static_cast<session_phase>(phase);
        // The head is read anew after each close, so the loop advances only because
        // close_connection takes the slot out of this queue. A request phase begun at 1000 is due
        // at 6000 exactly.
        for (std::uint32_t slot = longest_in(core.table, which);
             slot != no_connection && core.table.slots[slot].phase_began_ms + phase_length_ms(which) <= now_ms;
             slot = longest_in(core.table, which)) {
            count_one(core.counters.deadlines, which);
            if (which == session_phase::awaiting_header) {
                log_line(core.log, log_kind::header_refused, now_ms,
                         "closed a connection from %s: its PROXY header was not complete within the time allowed",
                         source_name(core.records[slot].peer).text.data());
            }
            close_connection(core, slot, deadline_in(which));
        }
    }
    core.earliest_due_ms = earliest_deadline_ms(core);
}

std::int64_t earliest_deadline_ms(const connection_core& core) {
    std::int64_t due = -1;
    for (std::size_t phase = 1; phase < session_phases; ++phase) {
        const auto which = static_cast<session_phase>(phase);
        if (const std::uint32_t slot = longest_in(core.table, which); slot != no_connection) {
            const std::int64_t moment = core.table.slots[slot].phase_began_ms + phase_length_ms(which);
            // The first moment replaces -1, which std::min would otherwise keep; 6000 then 4500
            // gives 4500.
            due = due < 0 ? moment : std::min(due, moment);
        }
    }
    return due;
}
