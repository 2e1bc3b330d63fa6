/*
 * Writes the server's counters and present state as text in the Prometheus exposition format, into
 * room the caller provides. Each writer announces a metric family and then adds its samples, all
 * through one `lines` value that tracks how much of the room is filled. Label names come from
 * tables built at compile time and indexed by the same enumerations as the counts. The server is
 * only read; the process figures also come from the system's clock and memory counts.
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
#include "enumeration_table.hpp"
#include "server.hpp"

namespace {

// The label values, by the counters' enumerations.
constexpr const char* answer_name(answer_kind which) {
    // Without a default, the compiler can warn of an enumerator that has no case; the last one
    // leaves the switch so that every path returns a name. The other name functions below do the
    // same.
    switch (which) {
    case answer_kind::norway:
        return "norway";
    case answer_kind::xorway:
        return "xorway";
    case answer_kind::andway:
        return "andway";
    case answer_kind::rebuke:
        return "rebuke";
    case answer_kind::other:
        break;
    }
    return "other";
}

constexpr const char* listener_name(protocol which) {
    switch (which) {
    case protocol::dialogue:
        return "dialogue";
    case protocol::web:
        return "web";
    case protocol::metrics:
        break;
    }
    return "metrics";
}

constexpr const char* refusal_name(refusal which) {
    switch (which) {
    case refusal::source_limit:
        return "source_limit";
    case refusal::made_room:
        return "made_room";
    case refusal::untrusted:
        return "untrusted";
    case refusal::header_invalid:
        return "header_invalid";
    case refusal::header_not_served:
        return "header_not_served";
    case refusal::header_cut_short:
        return "header_cut_short";
    case refusal::no_room_before_header:
        return "no_room_before_header";
    case refusal::no_descriptor:
        return "no_descriptor";
    case refusal::cannot_watch:
        break;
    }
    return "cannot_watch";
}

constexpr const char* level_name(room_level which) {
    switch (which) {
    case room_level::lingering:
        return "lingering";
    case room_level::unknown:
        return "not_yet_known";
    case room_level::local:
        return "local_clients";
    case room_level::ipv4_16:
        return "ipv4_16";
    case room_level::ipv6_32:
        break;
    }
    return "ipv6_32";
}

constexpr const char* phase_name(session_phase which) {
    switch (which) {
    case session_phase::free:
        return "";  // never a label: a free slot holds no connection
    case session_phase::awaiting_header:
        return "awaiting_header";
    case session_phase::awaiting_request:
        return "awaiting_request";
    case session_phase::awaiting_number:
        return "awaiting_number";
    case session_phase::answering:
        return "answering";
    case session_phase::lingering:
        break;
    }
    return "lingering";
}

// Each name stands at its enumerator's value, the index count_one() uses for the counts, so names
// and counts can be walked together. An enumerator added after the last one also needs the
// matching size constant moved to it.
constexpr auto answer_names = table_of<answer_kind, answer_kinds>(answer_name);
constexpr auto listener_names = table_of<protocol, protocols>(listener_name);
constexpr auto refusal_names = table_of<refusal, refusals>(refusal_name);
constexpr auto level_names = table_of<room_level, room_levels>(level_name);
constexpr auto phase_names = table_of<session_phase, session_phases>(phase_name);

// Lines appended to the room, each whole or not at all.
struct lines {
    std::span<char> room;
    // Bytes of complete lines so far, without the terminating null; the next add() writes from
    // here, over that null.
    std::size_t length = 0;

    // The format is argument 2 because the object itself is argument 1.
    [[gnu::format(printf, 2, 3)]] void add(const char* format, ...) {
        std::va_list arguments;
        va_start(arguments, format);
        const int added = std::vsnprintf(room.data() + length, room.size() - length, format, arguments);
        va_end(arguments);
        // vsnprintf returns the length it needed, not what it wrote, and its null takes one byte
        // more: with 10 bytes left, 9 characters fit and 10 do not. A text that does not fit
        // leaves `length` as it was, so the next one overwrites the cut piece, and a shorter one
        // may still fit.
        if (added > 0 && static_cast<std::size_t>(added) < room.size() - length) {
            length += static_cast<std::size_t>(added);
        }
    }

    // Goes before the samples of its family. Both lines are one add(), so they are kept or dropped
    // together.
    void family(const char* name, const char* type, const char* help) {
        add("# HELP %s %s\n# TYPE %s %s\n", name, help, name, type);
    }

    // One series for each label value, the counts in the same order.
    template <std::size_t size>
    void labelled(const char* name, const char* label, const std::array<const char*, size>& values,
                  const std::array<std::uint64_t, size>& counts, std::size_t first = 0) {
        // Phases are written from 1, which passes over the free phase and its empty name.
        for (std::size_t which = first; which < size; ++which) {
            add("%s{%s=\"%s\"} %" PRIu64 "\n", name, label, values[which], counts[which]);
        }
    }
};

void write_sessions(const server& serving, lines& out) {
    const server_counters& counted = serving.counters;
    out.family("pennonry_sessions_total", "counter",
               "Sessions answered, by their listener (the dialogue itself, or in a browser) and their answer.");
    for (std::size_t over = 0; over < counted.answered.size(); ++over) {
        // A listener kind with no players over it gets no series at all, rather than a row of
        // zeros.
        for (std::size_t which = 0; which < answer_kinds && serving.players_over[over]; ++which) {
            out.add("pennonry_sessions_total{listener=\"%s\",answer=\"%s\"} %" PRIu64 "\n", listener_names[over],
                    answer_names[which], counted.answered[over][which]);
        }
    }
    out.family("pennonry_connections_accepted_total", "counter", "Connections taken off the players' listeners.");
    out.add("pennonry_connections_accepted_total %" PRIu64 "\n", counted.accepted);
    out.family("pennonry_connections_refused_total", "counter",
               "Connections refused, or closed before their answer by the server, by reason.");
    out.labelled("pennonry_connections_refused_total", "reason", refusal_names, counted.refused);
    out.family("pennonry_room_made_total", "counter",
               "Connections closed to make room, by the widest group they counted toward.");
    out.labelled("pennonry_room_made_total", "level", level_names, counted.room_made);
    out.family("pennonry_deadlines_expired_total", "counter", "Connections closed at their phase's deadline.");
    out.labelled("pennonry_deadlines_expired_total", "phase", phase_names, counted.deadlines, 1);
    // labelled() takes an array of 64-bit counts with the length of its names, so the table's
    // counts are copied into one.
    std::array<std::uint64_t, session_phases> held{};
    for (std::size_t phase = 0; phase < held.size(); ++phase) {
        held[phase] = serving.table.in_phase[phase];
    }
    out.family("pennonry_connections", "gauge", "Players' connections held now, by phase.");
    out.labelled("pennonry_connections", "phase", phase_names, held, 1);
    out.family("pennonry_connection_slots", "gauge", "Players' connections the descriptor limit leaves room for.");
    out.add("pennonry_connection_slots %" PRIu32 "\n", usable_slots(serving.descriptors));
}

void write_durations(const server_counters& counted, lines& out) {
    constexpr const char* name = "pennonry_session_duration_seconds";
    out.family(name, "histogram", "Answered sessions, from the accept to the end of the answer.");
    std::uint64_t cumulative = 0;
    for (std::size_t bucket = 0; bucket < duration_bounds_us.size(); ++bucket) {
        // count_duration() puts a session in one bucket only, while the format wants each bucket
        // to include the shorter ones. With 3 sessions in the first and 2 in the second, the lines
        // read 3 for le="0.001" and 5 for le="0.0025".
        cumulative += counted.durations[bucket];
        // The bounds are microseconds and the label is seconds: 2500 becomes 0.0025 and 80000000
        // becomes 80.
        out.add("%s_bucket{le=\"%g\"} %" PRIu64 "\n", name, static_cast<double>(duration_bounds_us[bucket]) / 1e6,
                cumulative);
    }
    // The extra last bucket holds the sessions longer than the greatest bound. Adding it makes the
    // total of all sessions, which serves as both the +Inf bucket and the count, so the two cannot
    // disagree.
    cumulative += counted.durations.back();
    out.add("%s_bucket{le=\"+Inf\"} %" PRIu64 "\n%s_sum %.6f\n%s_count %" PRIu64 "\n", name, cumulative, name,
            static_cast<double>(counted.durations_sum_us) / 1e6, name, cumulative);
}

// The usual process series, from what the server knows and the kernel's
// counts, read through a descriptor opened at the start.
void write_process(const server& serving, lines& out) {
    timespec processor{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &processor);
    // statm: the pages mapped, then those resident, then more.
    std::array<char, 128> statm{};
    // Reading at offset 0 leaves the file position alone, so the same descriptor gives fresh
    // figures at each call. Without a descriptor the result is -1, as for a failed read.
    const long read = serving.process.statm >= 0 ? pread(serving.process.statm, statm.data(), statm.size(), 0) : -1;
    // A failed read makes the range empty; the parse below then fails and both figures become 0.
    const char* const end = statm.data() + std::max(read, 0L);
    unsigned long pages = 0;
    unsigned long resident = 0;
    const auto [space, pages_failure] = std::from_chars(statm.data(), end, pages);
    // from_chars skips no blanks, hence the step over the one after the first number; the test
    // against `end` comes first so that the step stays within what was read. From "5000 1200 ..."
    // come 5000 pages mapped and 1200 resident, which with pages of 4096 bytes are 20480000 and
    // 4915200 bytes. If either number is missing, neither is reported.
    if (pages_failure != std::errc() || space == end || std::from_chars(space + 1, end, resident).ec != std::errc()) {
        pages = resident = 0;
    }
    const auto page = static_cast<unsigned long>(sysconf(_SC_PAGESIZE));
    out.family("process_cpu_seconds_total", "counter", "Processor time used, user and system.");
    out.add("process_cpu_seconds_total %.3f\n",
            static_cast<double>(processor.tv_sec) + static_cast<double>(processor.tv_nsec) / 1e9);
    out.family("process_start_time_seconds", "gauge", "When the process started, in seconds since the epoch.");
    out.add("process_start_time_seconds %.3f\n", static_cast<double>(serving.process.started_unix_ms) / 1e3);
    out.family("process_open_fds", "gauge", "Descriptors open.");
    // Added up from the server's own tallies; the kernel is not asked for a count.
    out.add("process_open_fds %" PRIu64 "\n",
            serving.descriptors.kept + serving.table.in_use + open_scrapers(serving.scrapers));
    out.family("process_max_fds", "gauge", "The descriptor limit.");
    out.add("process_max_fds %" PRIu64 "\n", serving.descriptors.limit);
    out.family("process_resident_memory_bytes", "gauge", "Resident memory.");
    out.add("process_resident_memory_bytes %lu\n", resident * page);
    out.family("process_virtual_memory_bytes", "gauge", "Virtual memory mapped.");
    out.add("process_virtual_memory_bytes %lu\n", pages * page);
}

}  // namespace

// Returns the bytes filled, with no terminating null counted. The room must be large enough for
// the whole text, since the length does not tell whether a line was left out.
std::size_t write_exposition(const server& serving, std::span<char> room) {
    lines out{room};
    write_sessions(serving, out);
    write_durations(serving.counters, out);
    out.family("pennonry_log_lines_held_back_total", "counter",
               "Log lines not written as lines of their own: counted into a later line.");
    out.add("pennonry_log_lines_held_back_total %" PRIu64 "\n", serving.log.lines_held_back);
    out.family("pennonry_build_info", "gauge", "The version built, in its label.");
    // The version is a view with a length, not a null-terminated string, so its size is passed as
    // the precision. The sample's value stays 1; the label carries the information.
    out.add("pennonry_build_info{version=\"%.*s\"} 1\n", static_cast<int>(pennonry_version.size()),
            pennonry_version.data());
    write_process(serving, out);
    return out.length;
}
