#include "server.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/mman.h>
#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cinttypes>
#include <cstddef>
#include <cstdio>
#include <ctime>
#include <span>

#include "admitting.hpp"
#include "sandbox.hpp"
#include "web_session.hpp"

namespace {

constexpr std::size_t read_block_size = std::size_t{128} * 1024;
constexpr std::uint32_t smallest_table = 2;

// The table, the sessions (and behind a balancer their header readers, on
// web listeners their web state), the scrapes' answers and the read block
// are mapped once, for as many slots as there can ever be; only the pages
// that connections touch take memory. Where so much cannot be mapped, as
// many slots as can be, halving; false when not even two can.
bool map_table(server& serving, bool web_served) {
    std::array<std::uint64_t, 2> seed{};
    if (getrandom(seed.data(), sizeof seed, GRND_NONBLOCK) != sizeof seed) {
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        seed[0] = static_cast<std::uint64_t>(now.tv_sec) * 1000000000U + static_cast<std::uint64_t>(now.tv_nsec);
    }
    // Each part's size is a multiple of 8, so that every part after it is
    // aligned as its records need.
    const auto rounded = [](std::size_t bytes) { return (bytes + 7) & ~std::size_t{7}; };
    for (std::uint32_t capacity = max_connection_slots; capacity >= smallest_table; capacity /= 2) {
        const std::size_t table_part = table_bytes(capacity);
        const std::size_t session_part = rounded(sizeof(session) * capacity);
        const std::size_t web_part = web_served ? rounded(sizeof(web_state) * capacity) : 0;
        const std::size_t header_part = serving.expects_header ? rounded(sizeof(proxy_header_reader) * capacity) : 0;
        const std::size_t bodies_part = serving.descriptors.set_aside > 0 ? scrape_slots * longest_exposition : 0;
        const std::size_t bytes = table_part + session_part + web_part + header_part + bodies_part + read_block_size;
        void* const memory = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (memory == MAP_FAILED) {
            continue;
        }
        std::span<std::byte> rest(static_cast<std::byte*>(memory), bytes);
        const auto carve = [&rest](std::size_t part) {
            const std::span<std::byte> carved = rest.first(part);
            rest = rest.subspan(part);
            return carved.data();
        };
        serving.table =
            lay_out_table(std::span(static_cast<std::byte*>(carve(table_part)), table_part), capacity, seed);
        serving.sessions = std::span(reinterpret_cast<session*>(carve(session_part)), capacity);
        serving.webs = std::span(reinterpret_cast<web_state*>(carve(web_part)), web_served ? capacity : 0);
        serving.headers = std::span(reinterpret_cast<proxy_header_reader*>(carve(header_part)),
                                    serving.expects_header ? capacity : 0);
        serving.scrapers.bodies = std::span(reinterpret_cast<char*>(carve(bodies_part)), bodies_part);
        serving.read_block = std::span(reinterpret_cast<char*>(carve(read_block_size)), read_block_size);
        serving.descriptors.capacity = capacity;
        return true;
    }
    return false;
}

// Behind a balancer the client speaks first, its PROXY header sent as the
// connection opens: the kernel hands a connection over once its first data
// has come, so that the header is there when admission is judged, even with
// every slot taken; one that sends nothing is handed over some seconds
// later. Otherwise the server speaks first, and a socket a launcher keeps
// from an earlier run must not wait for its client.
void accept_once_data_has_come(const listener_set& listeners, bool client_speaks_first) {
    const int seconds = client_speaks_first ? 2 : 0;  // 2: one retransmission of the handshake's answer
    for (const listener& one : std::span(listeners.all).first(listeners.count)) {
        if (one.speaks != protocol::metrics && !one.local) {
            setsockopt(one.descriptor, IPPROTO_TCP, TCP_DEFER_ACCEPT, &seconds, sizeof seconds);
        }
    }
}

void log_started(server& serving, const sandbox_report& sandboxed, std::int64_t now_ms) {
    const std::span<const listener> all = std::span(serving.listeners.all).first(serving.listeners.count);
    const auto opened = static_cast<std::size_t>(
        std::count_if(all.begin(), all.end(), [](const listener& one) { return one.opened_here; }));
    const bool ipv4_instead = std::any_of(all.begin(), all.end(), [](const listener& one) { return one.ipv4_instead; });
    const std::size_t trusted = serving.options.trusted_count;
    std::array<char, 96> balancer{};
    if (serving.expects_header) {
        static_cast<void>(std::snprintf(balancer.data(), balancer.size(),
                                        "; every connection starts with a PROXY header, from %zu trusted network%s",
                                        trusted, trusted == 1 ? "" : "s"));
    }
    std::array<char, 160> sandbox{};
    static_cast<void>(std::snprintf(
        sandbox.data(), sandbox.size(), "; %s%s%s%.0d%s",
        !serving.options.sandboxed ? "not sandboxed (--no-sandbox)" : "sandboxed: a filter of its system calls",
        sandboxed.loosened ? ", loosened for its sanitizer" : "",
        sandboxed.landlock_abi > 0 ? ", no file system (Landlock ABI " : "", sandboxed.landlock_abi,
        sandboxed.landlock_abi > 0 ? ")" : ""));
    log_line(serving.log, log_kind::started, now_ms,
             "serving: descriptor limit %" PRIu64 ", %" PRIu32
             " connection slots; listening sockets: %zu handed over, %zu of its own%s%s%s",
             serving.descriptors.limit, usable_slots(serving.descriptors), all.size() - opened, opened,
             ipv4_instead ? " ([::] opened as 0.0.0.0: the system has no IPv6)" : "", balancer.data(), sandbox.data());
    if (serving.descriptors.capacity < max_connection_slots) {
        log_line(serving.log, log_kind::small_table, now_ms,
                 "the connection table for %" PRIu32 " slots could not be mapped (the address space limit?): %" PRIu32
                 " slots at most",
                 max_connection_slots, serving.descriptors.capacity);
    }
}

void log_stopped(server& serving, std::int64_t now_ms) {
    const std::uint64_t served = serving.counters.sessions_answered();
    const std::uint32_t cut_short = serving.table.in_use;
    write_held_counts(serving.log, now_ms + 1000);
    if (cut_short > 0) {
        log_line(serving.log, log_kind::stopped, now_ms,
                 "stopped after serving %" PRIu64 " %s; %" PRIu32 " cut short by a second request to stop", served,
                 sessions_word(served), cut_short);
    } else {
        log_line(serving.log, log_kind::stopped, now_ms, "stopped after serving %" PRIu64 " %s", served,
                 sessions_word(served));
    }
}

// A first request to stop ends accepting; a second ends the server.
void take_stop_requests(server& serving, std::int64_t now_ms) {
    for (std::size_t request = take_stop_requests(serving.loop); request > 0; --request) {
        if (serving.stopping) {
            log_stopped(serving, now_ms);
            std::exit(0);
        }
        stop_listening(serving, now_ms);
        log_line(serving.log, log_kind::stopping, now_ms,
                 "stopping: no longer accepting; letting %" PRIu32 " open %s end", serving.table.in_use,
                 sessions_word(serving.table.in_use));
    }
}

// A connection still awaiting its PROXY header is being taken in; the
// others are in their dialogue.
void serve_connection(server& serving, std::uint32_t slot, std::uint32_t events, std::int64_t now_ms) {
    if (serving.table.slots[slot].phase == session_phase::awaiting_header) {
        if ((events & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0) {
            go_on_reading_header(serving, slot, now_ms);
        }
    } else if (serving.sessions[slot].speaks == protocol::web) {
        serve_web_event(serving, slot, events, now_ms);
    } else {
        serve_event(serving, slot, events, now_ms);
    }
}

// Milliseconds until the loop must wake by itself, or -1 for never.
int time_to_wake(const server& serving, std::int64_t now_ms) {
    std::int64_t due = -1;
    for (const std::int64_t moment : {next_deadline_ms(serving), next_scrape_deadline_ms(serving),
                                      next_pause_end_ms(serving), held_counts_due_ms(serving.log)}) {
        if (moment >= 0 && (due < 0 || moment < due)) {
            due = moment;
        }
    }
    return due < 0 ? -1 : static_cast<int>(std::max<std::int64_t>(due - now_ms, 0));
}

}  // namespace

start_problem start_server(server& serving, const listener_set& listeners, const serving_options& options) {
    serving.listeners = listeners;
    serving.options = options;
    serving.expects_header = options.trusted_count > 0;
    accept_once_data_has_come(listeners, serving.expects_header);
    const std::span<const listener> all = std::span(listeners.all).first(listeners.count);
    const bool scraped =
        std::any_of(all.begin(), all.end(), [](const listener& one) { return one.speaks == protocol::metrics; });
    serving.descriptors.set_aside = scraped ? scrape_descriptors : 0;
    const bool web_served =
        std::any_of(all.begin(), all.end(), [](const listener& one) { return one.speaks == protocol::web; });
    if (web_served) {
        make_web_answers(serving.web);
    }
    for (const listener& one : all) {
        if (one.speaks != protocol::metrics) {
            serving.players_over[static_cast<std::size_t>(one.speaks)] = true;
        }
    }
    hold_standard_streams();
    serving.descriptors.capacity = max_connection_slots;
    raise_descriptor_limit(serving.descriptors);
    open_event_loop(serving.loop);
    open_server_log(serving.log);
    if (!map_table(serving, web_served)) {
        return problem("cannot map a connection table, even of %" PRIu32 " slots (the address space limit?)",
                       smallest_table);
    }
    if (scraped) {
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        serving.process.started_unix_ms = static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
        serving.process.statm = open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
    }
    count_descriptors_kept(serving.descriptors);
    sandbox_report sandboxed;
    if (options.sandboxed) {
        if (start_problem kept_out = enter_sandbox(sandboxed)) {
            return kept_out;
        }
    }
    const std::int64_t now_ms = monotonic_ms();
    log_started(serving, sandboxed, now_ms);
    watch_listeners(serving, now_ms);
    return {};
}

int serve(server& serving) {
    for (;;) {
        std::int64_t now_ms = monotonic_ms();
        const std::span<const epoll_event> ready = wait_for_events(serving.loop, time_to_wake(serving, now_ms));
        now_ms = monotonic_ms();
        for (const epoll_event& event : ready) {
            const event_source source = source_of(event);
            switch (source.kind) {
            case source_kind::connection:
                serve_connection(serving, source.index, event.events, now_ms);
                break;
            case source_kind::listener:
                note_waiting(serving, source.index);
                break;
            case source_kind::scrape:
                serve_scraper(serving, source.index, event.events, now_ms);
                break;
            case source_kind::stop_requests:
                take_stop_requests(serving, now_ms);
                break;
            }
        }
        close_overdue(serving, now_ms);
        close_overdue_scrapers(serving, now_ms);
        end_pauses(serving, now_ms);
        // Last in the turn: accepting may reuse a descriptor whose events
        // were taken above.
        accept_waiting(serving, now_ms);
        write_held_counts(serving.log, now_ms);
        if (serving.stopping && serving.table.in_use == 0) {
            log_stopped(serving, now_ms);
            return 0;
        }
    }
}
