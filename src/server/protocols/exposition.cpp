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
    std::size_t length = 0;

    [[gnu::format(printf, 2, 3)]] void add(const char* format, ...) {
        std::va_list arguments;
        va_start(arguments, format);
        const int added = std::vsnprintf(room.data() + length, room.size() - length, format, arguments);
        va_end(arguments);
        if (added > 0 && static_cast<std::size_t>(added) < room.size() - length) {
            length += static_cast<std::size_t>(added);
        }
    }

    void family(const char* name, const char* type, const char* help) {
        add("# HELP %s %s\n# TYPE %s %s\n", name, help, name, type);
    }

    // One series of `name` labelled `label`="VALUE" for each of `values`,
    // `first` labels before it.
    template <typename value_type, typename count_type, std::size_t size>
    void labelled(const char* name, std::string_view first, const char* label,
                  const std::array<value_type, size>& values, const std::array<count_type, size>& counts) {
        for (std::size_t which = 0; which < size; ++which) {
            const std::string_view value = label_of(values[which]);
            add("%s{%.*s%s=\"%.*s\"} %" PRIu64 "\n", name, static_cast<int>(first.size()), first.data(), label,
                static_cast<int>(value.size()), value.data(), static_cast<std::uint64_t>(counts[which]));
        }
    }
};

// Every value of an enumeration, in order: `first` on.
template <typename enumeration, std::size_t count>
constexpr std::array<enumeration, count> every(std::size_t first = 0) {
    std::array<enumeration, count> values{};
    for (std::size_t which = 0; which < count; ++which) {
        values[which] = static_cast<enumeration>(which + first);
    }
    return values;
}

// Each count of a listener's, in a series labelled with it first.
template <typename series_writer>
void by_listener(const connection_core& core, series_writer series) {
    for (std::size_t over = 0; over < protocols; ++over) {
        if (core.listening[over]) {
            const std::string_view listener = label_of(static_cast<protocol>(over));
            std::array<char, 32> first{};
            const int length = std::snprintf(first.data(), first.size(), "listener=\"%.*s\",",
                                             static_cast<int>(listener.size()), listener.data());
            series(over, std::string_view(first.data(), static_cast<std::size_t>(std::max(length, 0))));
        }
    }
}

// The phases a connection can be in: all but free.
constexpr auto held_phases = every<session_phase, session_phases - 1>(1);

template <typename count_type, std::size_t size, std::size_t picked>
std::array<count_type, picked> picked_by(const std::array<count_type, size>& counts,
                                         const std::array<std::size_t, picked>& indexes) {
    std::array<count_type, picked> chosen{};
    std::ranges::transform(indexes, chosen.begin(), [&](std::size_t index) { return counts[index]; });
    return chosen;
}

void write_connections(const connection_core& core, lines& out) {
    const server_counters& counted = core.counters;
    out.family("pennonry_sessions_total", "counter",
               "Sessions answered, by their listener (the dialogue itself, or in a browser) and their answer.");
    by_listener(core, [&](std::size_t over, std::string_view listener) {
        if (!handler_of(core, static_cast<protocol>(over)).held_apart) {
            out.labelled("pennonry_sessions_total", listener, "answer", every<answer_kind, answer_kinds>(),
                         counted.answered[over]);
        }
    });
    out.family("pennonry_connections_accepted_total", "counter", "Connections taken off the listeners, by listener.");
    by_listener(core, [&](std::size_t over, std::string_view listener) {
        out.add("pennonry_connections_accepted_total{%.*s} %" PRIu64 "\n", static_cast<int>(listener.size() - 1),
                listener.data(), counted.accepted[over]);
    });
    out.family("pennonry_connections_refused_total", "counter",
               "Connections refused, or closed before their answer by the server, by listener and reason.");
    by_listener(core, [&](std::size_t over, std::string_view listener) {
        out.labelled("pennonry_connections_refused_total", listener, "reason", every<refusal, refusals>(),
                     counted.refused[over]);
    });
    out.family("pennonry_connections_closed_total", "counter",
               "Connections closed, by listener and the reason each was closed for.");
    by_listener(core, [&](std::size_t over, std::string_view listener) {
        out.labelled("pennonry_connections_closed_total", listener, "reason", every<close_reason, close_reasons>(),
                     counted.closed[over]);
    });
    out.family("pennonry_room_made_total", "counter",
               "Connections closed to make room, by the widest group they counted toward.");
    out.labelled("pennonry_room_made_total", "", "level", every<room_level, room_levels>(), counted.room_made);
    constexpr auto phase_indexes = [] {
        std::array<std::size_t, held_phases.size()> indexes{};
        std::ranges::transform(held_phases, indexes.begin(),
                               [](session_phase which) { return static_cast<std::size_t>(which); });
        return indexes;
    }();
    out.family("pennonry_deadlines_expired_total", "counter", "Connections closed at their phase's deadline.");
    out.labelled("pennonry_deadlines_expired_total", "", "phase", held_phases,
                 picked_by(counted.deadlines, phase_indexes));
    out.family("pennonry_connections", "gauge", "Connections held now, by listener and phase.");
    by_listener(core, [&](std::size_t over, std::string_view listener) {
        out.labelled("pennonry_connections", listener, "phase", held_phases,
                     picked_by(counted.held[over], phase_indexes));
    });
    out.family("pennonry_connection_slots", "gauge", "Players' connections the descriptor limit leaves room for.");
    out.add("pennonry_connection_slots %" PRIu32 "\n", usable_slots(core.descriptors));
}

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
    const long read = process.statm >= 0 ? pread(process.statm, statm.data(), statm.size(), 0) : -1;
    const char* const end = statm.data() + std::max(read, 0L);
    unsigned long pages = 0;
    unsigned long resident = 0;
    const auto [space, pages_failure] = std::from_chars(statm.data(), end, pages);
    if (pages_failure != std::errc() || space == end || std::from_chars(space + 1, end, resident).ec != std::errc()) {
        pages = resident = 0;
    }
    const auto page = static_cast<unsigned long>(sysconf(_SC_PAGESIZE));
    out.family("process_cpu_seconds_total", "counter", "Processor time used, user and system.");
    out.add("process_cpu_seconds_total %.3f\n",
            static_cast<double>(processor.tv_sec) + static_cast<double>(processor.tv_nsec) / 1e9);
    out.family("process_start_time_seconds", "gauge", "When the process started, in seconds since the epoch.");
    out.add("process_start_time_seconds %.3f\n", static_cast<double>(process.started_unix_ms) / 1e3);
    out.family("process_open_fds", "gauge", "Descriptors open.");
    out.add("process_open_fds %" PRIu64 "\n", core.descriptors.kept + core.table.in_use);
    out.family("process_max_fds", "gauge", "The descriptor limit.");
    out.add("process_max_fds %" PRIu64 "\n", core.descriptors.limit);
    out.family("process_resident_memory_bytes", "gauge", "Resident memory.");
    out.add("process_resident_memory_bytes %lu\n", resident * page);
    out.family("process_virtual_memory_bytes", "gauge", "Virtual memory mapped.");
    out.add("process_virtual_memory_bytes %lu\n", pages * page);
}

}  // namespace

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
