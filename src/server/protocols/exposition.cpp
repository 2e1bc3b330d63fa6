/*
 * Turns the core's counters into text on each call, keeping nothing between scrapes. All output
 * goes through `lines`, which appends to the caller's buffer and skips what does not fit, so the
 * writers never check for space. Series are made by walking arrays indexed by enumerators, and
 * predicates built on each protocol's handler and the core's settings decide which values get a
 * series. A value that can happen is therefore written even while its count is 0, which lets a
 * reader see the counter start.
 */
#include "exposition.hpp"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <ctime>

#include "build.hpp"
#include "connections.hpp"

namespace {

// Lines appended to the room, each whole or not at all.
struct lines {
    std::span<char> room;
    // Stays below the size of a room that is not empty, as an addition is accepted only with a
    // byte to spare; the subtraction in `add` thus cannot wrap. An empty room accepts nothing.
    std::size_t length = 0;

    // The attribute counts the hidden `this` as argument 1, so the format is 2 and the values
    // start at 3.
    [[gnu::format(printf, 2, 3)]] void add(const char* format, ...) {
        std::va_list arguments;
        va_start(arguments, format);
        const int added = std::vsnprintf(room.data() + length, room.size() - length, format, arguments);
        va_end(arguments);
        // vsnprintf returns the length the whole text needs, without its terminating null. With 10
        // bytes left, a text of 9 is kept and one of 10 is not; the cut text stays beyond
        // `length`, where the next addition overwrites it. A shorter line may still fit after a
        // longer one was dropped.
        if (added > 0 && static_cast<std::size_t>(added) < room.size() - length) {
            length += static_cast<std::size_t>(added);
        }
    }

    void family(const char* name, const char* type, const char* help) {
        add("# HELP %s %s\n# TYPE %s %s\n", name, help, name, type);
    }

    // One series of `name` labelled `label`="VALUE" for each value of a
    // set that `can_happen`, `first` labels before it.
    template <typename value_type, typename count_type, std::size_t size, typename allowed>
    void labelled(const char* name, std::string_view first, const char* label,
                  const std::array<count_type, size>& counts, allowed can_happen) {
        // The index is cast straight to the enumerator, so the enumeration has to run from 0
        // without gaps, in step with the array.
        for (std::size_t which = 0; which < size; ++which) {
            const auto value = static_cast<value_type>(which);
            if (can_happen(value)) {
                const std::string_view text = label_of(value);
                // `first` brings its own trailing comma, so it may be empty: the braces then hold
                // just the one label. Label texts are printed unescaped, so label_of must return
                // none with a quote, backslash or newline.
                add("%s{%.*s%s=\"%.*s\"} %" PRIu64 "\n", name, static_cast<int>(first.size()), first.data(), label,
                    static_cast<int>(text.size()), text.data(), static_cast<std::uint64_t>(counts[which]));
            }
        }
    }
};

// The order here is the order of the series. When a protocol is added it has to be listed here
// too: an element left out would be filled with the enumerator 0 without an error.
constexpr std::array<protocol, protocols> every_protocol = {protocol::dialogue, protocol::web, protocol::metrics};

// Each count of a listener's, in a series labelled with it first.
template <typename series_writer>
void by_listener(const connection_core& core, series_writer series) {
    // A protocol that is not listened on is skipped, so it gets no series at all instead of a row
    // of zeros.
    for (const protocol speaks : every_protocol) {
        if (core.listening[index_of(speaks)]) {
            const std::string_view listener = label_of(speaks);
            std::array<char, 32> first{};
            // The array holds 31 characters and a null, and the fixed text takes 12, which leaves
            // 19 for the listener's label. snprintf returns the full length even when it cuts, and
            // the view below relies on that length, so a longer label needs a larger array.
            const int length = std::snprintf(first.data(), first.size(), "listener=\"%.*s\",",
                                             static_cast<int>(listener.size()), listener.data());
            series(speaks, std::string_view(first.data(), static_cast<std::size_t>(std::max(length, 0))));
        }
    }
}

// What can happen on a listener of `speaks`: the phases its connections
// pass through, the refusals it can meet, the reasons they can be closed
// for; no series stands for what cannot.
bool passes(const connection_core& core, protocol speaks, session_phase phase) {
    // The handler's phases are a set of bits. Awaiting a header is tested apart from them because
    // it depends on how the server was configured, and it never applies to a protocol held apart.
    const protocol_handler& handler = handler_of(core, speaks);
    return (handler.phases & phases_of({phase})) != 0 ||
           (phase == session_phase::awaiting_header && core.expects_header && !handler.held_apart);
}

bool can_be_refused(const connection_core& core, protocol speaks, refusal why) {
    // These three can occur on any listener, even one held apart. Of the others, a source limit
    // needs a listener not held apart, and the rest also need PROXY headers to be expected.
    if (why == refusal::made_room || why == refusal::no_descriptor || why == refusal::cannot_watch) {
        return true;
    }
    return !handler_of(core, speaks).held_apart && (why == refusal::source_limit || core.expects_header);
}

// Refusals and deadlines are passed on to the two predicates above, so the closed series agree
// with the refused and phase series. What remains can happen anywhere, except a protocol fault,
// which needs a handler that finds faults.
bool can_close_for(const connection_core& core, protocol speaks, close_reason reason) {
    if (is_refusal(reason)) {
        return can_be_refused(core, speaks, refusal_in(reason));
    }
    if (is_deadline(reason)) {
        return passes(core, speaks, phase_run_out(reason));
    }
    return reason != close_reason::protocol_fault || handler_of(core, speaks).finds_faults;
}

void write_connections(const connection_core& core, lines& out) {
    const server_counters& counted = core.counters;
    const auto always = [](auto /*value*/) { return true; };
    out.family("pennonry_sessions_total", "counter",
               "Sessions answered, by their listener (the dialogue itself, or in a browser) and their answer.");
    by_listener(core, [&](protocol speaks, std::string_view listener) {
        // Connections on a listener held apart are not sessions, so it has no series in this
        // family.
        if (!handler_of(core, speaks).held_apart) {
            out.labelled<answer_kind>("pennonry_sessions_total", listener, "answer", counted.answered[index_of(speaks)],
                                      always);
        }
    });
    out.family("pennonry_connections_accepted_total", "counter", "Connections taken off the listeners, by listener.");
    by_listener(core, [&](protocol speaks, std::string_view listener) {
        // The listener is the only label here, so the comma that ends its text is left off by
        // taking one character less.
        out.add("pennonry_connections_accepted_total{%.*s} %" PRIu64 "\n", static_cast<int>(listener.size() - 1),
                listener.data(), counted.accepted[index_of(speaks)]);
    });
    out.family("pennonry_connections_refused_total", "counter",
               "Connections refused, or closed before their answer by the server, by listener and reason.");
    by_listener(core, [&](protocol speaks, std::string_view listener) {
        out.labelled<refusal>("pennonry_connections_refused_total", listener, "reason",
                              counted.refused[index_of(speaks)],
                              [&](refusal why) { return can_be_refused(core, speaks, why); });
    });
    out.family("pennonry_connections_closed_total", "counter",
               "Connections closed, by listener and the reason each was closed for.");
    by_listener(core, [&](protocol speaks, std::string_view listener) {
        out.labelled<close_reason>("pennonry_connections_closed_total", listener, "reason",
                                   counted.closed[index_of(speaks)],
                                   [&](close_reason reason) { return can_close_for(core, speaks, reason); });
    });
    out.family("pennonry_room_made_total", "counter",
               "Connections closed to make room, by the widest group they counted toward.");
    // Only the levels the core marks as possible get a series; there is no listener label, as the
    // count is kept by level alone.
    out.labelled<room_level>("pennonry_room_made_total", "", "level", counted.room_made,
                             [&](room_level level) { return core.rooms_possible[index_of(level)]; });
    // Expired deadlines are counted by phase over all listeners together, so a phase gets its
    // series as soon as one protocol listened on passes through it.
    const auto any_passes = [&](session_phase phase) {
        return std::ranges::any_of(every_protocol, [&](protocol speaks) {
            return core.listening[index_of(speaks)] && passes(core, speaks, phase);
        });
    };
    out.family("pennonry_deadlines_expired_total", "counter", "Connections closed at their phase's deadline.");
    out.labelled<session_phase>("pennonry_deadlines_expired_total", "", "phase", counted.deadlines, any_passes);
    out.family("pennonry_connections", "gauge", "Connections held now, by listener and phase.");
    by_listener(core, [&](protocol speaks, std::string_view listener) {
        out.labelled<session_phase>("pennonry_connections", listener, "phase", counted.held[index_of(speaks)],
                                    [&](session_phase phase) { return passes(core, speaks, phase); });
    });
    out.family("pennonry_connection_slots", "gauge", "Players' connections the descriptor limit leaves room for.");
    out.add("pennonry_connection_slots %" PRIu32 "\n", usable_slots(core.descriptors));
}

// Prometheus expects each bucket to include those below it, while the counts are kept apart: 2, 3
// and 1 with 4 above the last bound are written as 2, 5, 6 and, for +Inf, 10, which is also the
// _count. Bounds and sum are kept in microseconds and written in seconds, so a bound of 250000
// becomes le="0.25". %g keeps six significant digits, and bounds must differ within those to have
// distinct labels.
template <std::size_t buckets>
void write_histogram(const char* name, const char* help, const histogram<buckets>& counted, lines& out) {
    out.family(name, "histogram", help);
    std::uint64_t cumulative = 0;
    for (std::size_t bucket = 0; bucket < buckets; ++bucket) {
        cumulative += counted.counts[bucket];
        out.add("%s_bucket{le=\"%g\"} %" PRIu64 "\n", name, static_cast<double>((*counted.bounds)[bucket]) / 1e6,
                cumulative);
    }
    cumulative += counted.counts.back();
    out.add("%s_bucket{le=\"+Inf\"} %" PRIu64 "\n%s_sum %.6f\n%s_count %" PRIu64 "\n", name, cumulative, name,
            static_cast<double>(counted.sum_us) / 1e6, name, cumulative);
}

// The usual process series, from what the server knows and the kernel's
// counts, read through a descriptor opened at the start.
void write_process(const connection_core& core, const process_facts& process, lines& out) {
    timespec processor{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &processor);
    // statm: the pages mapped, then those resident, then more.
    std::array<char, 128> statm{};
    // Reading at offset 0 leaves the file position alone, so the one descriptor gives fresh
    // figures at each scrape. A missing descriptor or a failed read gives -1, which becomes an
    // empty range below.
    const long read = process.statm >= 0 ? pread(process.statm, statm.data(), statm.size(), 0) : -1;
    const char* const end = statm.data() + std::max(read, 0L);
    unsigned long pages = 0;
    unsigned long resident = 0;
    const auto [space, pages_failure] = std::from_chars(statm.data(), end, pages);
    // From "2500 300 ..." the first call takes 2500 and stops at the blank, and the second starts
    // one past it, as from_chars skips no blanks. The test against `end` has to come before that
    // step. If either number is missing both are written as 0, never one without the other.
    if (pages_failure != std::errc() || space == end || std::from_chars(space + 1, end, resident).ec != std::errc()) {
        pages = resident = 0;
    }
    // statm counts pages, so with pages of 4096 bytes, 300 resident ones are written as 1228800.
    const auto page = static_cast<unsigned long>(sysconf(_SC_PAGESIZE));
    out.family("process_cpu_seconds_total", "counter", "Processor time used, user and system.");
    out.add("process_cpu_seconds_total %.3f\n",
            static_cast<double>(processor.tv_sec) + static_cast<double>(processor.tv_nsec) / 1e9);
    out.family("process_start_time_seconds", "gauge", "When the process started, in seconds since the epoch.");
    out.add("process_start_time_seconds %.3f\n", static_cast<double>(process.started_unix_ms) / 1e3);
    out.family("process_open_fds", "gauge", "Descriptors open.");
    // Added up from the server's own books, the descriptors it keeps and the table's slots in use,
    // with no listing of the process's descriptors.
    out.add("process_open_fds %" PRIu64 "\n", core.descriptors.kept + core.table.in_use);
    out.family("process_max_fds", "gauge", "The descriptor limit.");
    out.add("process_max_fds %" PRIu64 "\n", core.descriptors.limit);
    out.family("process_resident_memory_bytes", "gauge", "Resident memory.");
    out.add("process_resident_memory_bytes %lu\n", resident * page);
    out.family("process_virtual_memory_bytes", "gauge", "Virtual memory mapped.");
    out.add("process_virtual_memory_bytes %lu\n", pages * page);
}

}  // namespace

// The order of the calls is the order of the text, so in a room too small it is mostly the later
// families that lose lines. The caller must use the returned length, because bytes of a dropped
// line may follow it.
std::size_t write_exposition(const connection_core& core, const process_facts& process, std::span<char> room) {
    lines out{room};
    write_connections(core, out);
    write_histogram("pennonry_session_duration_seconds",
                    "Answered sessions, from the accept to the end of the answer: the players' time and the server's.",
                    core.counters.durations, out);
    write_histogram("pennonry_answer_duration_seconds",
                    "The server's own time for each answered session, from its number to the end of its answer.",
                    core.counters.answer_times, out);
    out.family("pennonry_draining", "gauge",
               "1 while the server, asked to stop, accepts no player and lets its sessions end; else 0.");
    out.add("pennonry_draining %d\n", core.draining ? 1 : 0);
    out.family("pennonry_log_lines_held_back_total", "counter",
               "Log lines not written as lines of their own: counted into a later line.");
    out.add("pennonry_log_lines_held_back_total %" PRIu64 "\n", core.log.lines_held_back);
    out.family("pennonry_build_info", "gauge", "The version built, in its label.");
    out.add("pennonry_build_info{version=\"%.*s\"} 1\n", static_cast<int>(pennonry_version.size()),
            pennonry_version.data());
    write_process(core, process, out);
    return out.length;
}
