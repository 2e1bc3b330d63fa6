#include "deadlines.hpp"

#include <algorithm>
#include <array>

#include "connections.hpp"

namespace {

// Every phase but free, the first.
constexpr std::array<session_phase, session_phases - 1> phases_with_deadlines = [] {
    std::array<session_phase, session_phases - 1> phases{};
    for (std::size_t which = 0; which < phases.size(); ++which) {
        phases[which] = static_cast<session_phase>(which + 1);
    }
    return phases;
}();

}  // namespace

void close_overdue(connection_core& core, std::int64_t now_ms) {
    if (core.earliest_due_ms < 0 || now_ms < core.earliest_due_ms) {
        return;
    }
    for (const session_phase which : phases_with_deadlines) {
        const std::int64_t length = phase_length_ms(which);
        for (std::uint32_t slot = longest_in(core.table, which);
             slot != no_connection && core.table.slots[slot].phase_began_ms + length <= now_ms;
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

std::int64_t next_deadline_ms(const connection_core& core) {
    return core.earliest_due_ms;
}

std::int64_t earliest_deadline_ms(const connection_core& core) {
    std::int64_t due = -1;
    for (const session_phase which : phases_with_deadlines) {
        const std::uint32_t slot = longest_in(core.table, which);
        if (slot != no_connection) {
            const std::int64_t moment = core.table.slots[slot].phase_began_ms + phase_length_ms(which);
            due = due < 0 ? moment : std::min(due, moment);
        }
    }
    return due;
}
