#include "serving.hpp"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/uio.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <ctime>
#include <span>
#include <string_view>
#include <utility>

#include "connection_table.hpp"
#include "dialogue.hpp"
#include "ip_address.hpp"
#include "listeners.hpp"
#include "proxy_header.hpp"
#include "read_selection.hpp"
#include "server_log.hpp"
#include "serving_options.hpp"
#include "system_calls.hpp"

namespace {

// Standard input, output and error, the event descriptor, the signal
// descriptor and the spare one, at the least: no connection slot may take
// these, nor any other descriptor open when serving begins.
constexpr std::uint64_t least_descriptors_kept = 6;

// How long accepting waits after it failed for want of descriptors or memory,
// or while the descriptor limit leaves no slot.
constexpr std::int64_t back_off_ms = 100;

// Work done in one turn of the loop, so that no one client or flood of
// connections holds the others up for long.
constexpr std::size_t events_per_turn = 256;
constexpr std::size_t accepts_per_turn = 64;

// The readiness a connection waits for, as `session::watching` keeps it.
constexpr std::uint8_t wants_input = 1;
constexpr std::uint8_t wants_output = 2;

constexpr std::array<std::int64_t, 5> phase_length_ms = {0, header_deadline_ms, number_deadline_ms, answer_deadline_ms,
                                                         linger_deadline_ms};
constexpr std::array<session_phase, 4> timed_phases = {session_phase::awaiting_header, session_phase::awaiting_number,
                                                       session_phase::answering, session_phase::lingering};

// What the dialogue with one connection has come to, beside the table's
// record of it.
struct session {
    selection_scanner scanner;
    proxy_header_reader header;      // behind a balancer
    std::optional<ip_address> peer;  // the connection's own address; none for a UNIX-domain one
    std::uint32_t written;           // bytes of the opening and the answer written so far
    std::uint32_t thrown_away;       // bytes read after the number
    std::uint8_t watching;           // the readiness the server waits for
};

// Every connection reads through this one block: nothing read is kept once
// it has been scanned.
alignas(pollfd) std::array<char, std::size_t{128} * 1024> shared_block;
std::array<epoll_event, events_per_turn> ready_events;

// Epoll's record of a listener tells it from a connection or the signal
// descriptor, which are known by their descriptor number.
constexpr std::uint64_t listener_mark = std::uint64_t{1} << 32U;

// How the loop stands with one listener.
struct listener_watch {
    bool watched = false;               // in the epoll set
    bool waiting = false;               // connections wait on it, this turn
    std::int64_t paused_until_ms = -1;  // after accepting on it failed
};

struct server {
    connection_table table;
    std::span<session> sessions;  // indexed as the table's slots
    int events = -1;              // the epoll descriptor
    int signals = -1;             // the signalfd
    int spare = -1;               // held for the moment no other descriptor is left
    std::uint64_t descriptor_limit = 0;
    std::uint64_t descriptors_kept = least_descriptors_kept;  // open before any connection
    std::uint32_t capacity = 0;                               // slots mapped
    listener_set listeners;
    std::array<listener_watch, max_listeners> watches{};
    std::size_t first_to_accept = 0;    // the listener served first this turn, in turn
    std::int64_t paused_until_ms = -1;  // every listener waits for descriptors
    bool stopping = false;
    std::uint64_t served = 0;
    serving_options options;
    bool expects_header = false;  // every connection starts with a PROXY header
};

server state;

long open_null() {
    return kernel::open("/dev/null", O_RDWR | O_CLOEXEC);
}

// A closed standard stream would be the lowest free descriptor, and the
// first connection accepted would land there (and descriptor 0 stands for no
// connection).
void hold_standard_streams() {
    for (const int stream : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
        if (kernel::descriptor_flags(stream) < 0 && errno == EBADF) {
            kernel::open("/dev/null", O_RDWR);
        }
    }
}

constexpr kernel::signal_set stop_requests = kernel::signal_bit(SIGTERM) | kernel::signal_bit(SIGINT);

// Waits a moment before trying again to open a descriptor of the server's
// own; a request to stop meanwhile ends the server, which serves nobody yet.
void pause_unless_stopped() {
    timespec pause{0, back_off_ms * 1000 * 1000};
    if (kernel::wait_for_signal(stop_requests, &pause) > 0) {
        kernel::exit_process(0);
    }
}

// Whatever the launcher left: a stop request must reach the signal
// descriptor even if it was ignored, a running interval timer must not end
// the server, and a write to a client that has gone must not either.
int take_over_signals() {
    constexpr kernel::signal_set timers =
        kernel::signal_bit(SIGALRM) | kernel::signal_bit(SIGVTALRM) | kernel::signal_bit(SIGPROF);
    kernel::block_signals(stop_requests | timers);
    for (const int stop_request : {SIGTERM, SIGINT}) {
        static_cast<void>(std::signal(stop_request, SIG_DFL));
    }
    // A client gone, or a log file at the file-size limit: the write fails.
    for (const int raised_by_a_write : {SIGPIPE, SIGXFSZ}) {
        static_cast<void>(std::signal(raised_by_a_write, SIG_IGN));
    }
    const itimerval stopped{};
    for (const int timer : {ITIMER_REAL, ITIMER_VIRTUAL, ITIMER_PROF}) {
        kernel::set_interval_timer(timer, &stopped);
    }
    for (;;) {
        const long descriptor = kernel::signal_descriptor(stop_requests, SFD_NONBLOCK | SFD_CLOEXEC);
        if (descriptor >= 0) {
            return static_cast<int>(descriptor);
        }
        pause_unless_stopped();  // no descriptor to spare yet: the limit may be raised
    }
}

int open_event_descriptor() {
    for (;;) {
        const long descriptor = kernel::epoll_create();
        if (descriptor >= 0) {
            return static_cast<int>(descriptor);
        }
        pause_unless_stopped();
    }
}

// The descriptors open now, below the limit: what the launcher left open
// counts against the slots as the server's own do.
std::uint64_t open_descriptors() {
    const std::span<pollfd> probes(reinterpret_cast<pollfd*>(shared_block.data()),
                                   shared_block.size() / sizeof(pollfd));
    const std::uint64_t below = std::min<std::uint64_t>(state.descriptor_limit, max_connection_slots);
    std::uint64_t open = 0;
    for (std::uint64_t first = 0; first < below; first += probes.size()) {
        const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(probes.size(), below - first));
        for (std::size_t probe = 0; probe < count; ++probe) {
            probes[probe] = {static_cast<int>(first + probe), 0, 0};
        }
        timespec no_wait{};
        kernel::poll_all(probes.first(count), &no_wait);
        for (std::size_t probe = 0; probe < count; ++probe) {
            open += (probes[probe].revents & POLLNVAL) != 0 ? 0U : 1U;
        }
    }
    return std::max(open, least_descriptors_kept);
}

// Raises the soft descriptor limit as far as the hard one allows and the
// table can use, and notes the limit in force.
void raise_descriptor_limit() {
    rlimit limit{};
    if (kernel::process_limit(RLIMIT_NOFILE, nullptr, &limit) != 0) {
        return;
    }
    const rlim_t wanted = std::min<rlim_t>(limit.rlim_max, max_connection_slots);
    if (limit.rlim_cur < wanted) {
        limit.rlim_cur = wanted;
        if (kernel::process_limit(RLIMIT_NOFILE, &limit, nullptr) != 0) {
            kernel::process_limit(RLIMIT_NOFILE, nullptr, &limit);
        }
    }
    state.descriptor_limit = limit.rlim_cur;
}

// Connection slots the descriptor limit leaves, beside the server's own.
std::uint32_t usable_slots() {
    const std::uint64_t descriptors = std::min<std::uint64_t>(state.descriptor_limit, state.capacity);
    return descriptors > state.descriptors_kept ? static_cast<std::uint32_t>(descriptors - state.descriptors_kept) : 0;
}

std::string_view error_name(int error_number) {
    switch (error_number) {
    case EMFILE:
        return "EMFILE, the descriptor limit";
    case ENFILE:
        return "ENFILE, the system's descriptor limit";
    case ENOMEM:
        return "ENOMEM, no memory";
    case ENOBUFS:
        return "ENOBUFS, no buffer space";
    case EPERM:
        return "EPERM, refused by a firewall rule";
    case EINVAL:
        return "EINVAL, the socket no longer listens";
    case EBADF:
    case ENOTSOCK:
        return "EBADF or ENOTSOCK, the descriptor is no socket";
    default:
        return "an unexpected error";
    }
}

void log_started(std::int64_t now_ms) {
    std::uint64_t opened = 0;
    bool ipv4_instead = false;
    for (std::size_t which = 0; which < state.listeners.count; ++which) {
        opened += state.listeners.all[which].opened_here ? 1U : 0U;
        ipv4_instead = ipv4_instead || state.listeners.all[which].ipv4_instead;
    }
    const std::uint64_t handed_over = state.listeners.count - opened;
    log_line(log_kind::started, now_ms,
             {"serving: descriptor limit ", state.descriptor_limit, ", ", std::uint64_t{usable_slots()},
              " connection slots; listening sockets: ", handed_over, " handed over, ", opened, " of its own",
              ipv4_instead ? " ([::] opened as 0.0.0.0: the system has no IPv6)" : "",
              state.expects_header ? "; every connection starts with a PROXY header, from " : "",
              state.expects_header ? log_piece(std::uint64_t{state.options.trusted_count}) : log_piece(""),
              !state.expects_header              ? ""
              : state.options.trusted_count == 1 ? " trusted network"
                                                 : " trusted networks"});
}

void log_stopped(std::int64_t now_ms) {
    const std::uint32_t cut_short = state.table.in_use;
    if (cut_short > 0) {
        log_line(log_kind::stopped, now_ms,
                 {"stopped after serving ", state.served, sessions_word(state.served), "; ", std::uint64_t{cut_short},
                  " cut short by a second request to stop"});
    } else {
        log_line(log_kind::stopped, now_ms, {"stopped after serving ", state.served, sessions_word(state.served)});
    }
}

// The table and the sessions are mapped once, for as many slots as there can
// ever be; only the pages that connections touch take memory.
void map_table() {
    std::array<std::uint64_t, 2> seed{};
    if (kernel::random_bytes(seed.data(), sizeof seed) != sizeof seed) {
        seed[0] = static_cast<std::uint64_t>(kernel::monotonic_ms());
    }
    for (std::uint32_t capacity = max_connection_slots; capacity > least_descriptors_kept; capacity /= 2) {
        const std::size_t table_part = table_bytes(capacity);
        const std::size_t bytes = table_part + sizeof(session) * capacity;
        void* const memory = kernel::map_memory(bytes);
        if (memory != MAP_FAILED) {
            const std::span<std::byte> mapped(static_cast<std::byte*>(memory), bytes);
            state.capacity = capacity;
            state.table = lay_out_table(mapped.first(table_part), capacity, seed);
            state.sessions = std::span(reinterpret_cast<session*>(mapped.subspan(table_part).data()), capacity);
            return;
        }
    }
}

void watch(int descriptor, int operation, std::uint32_t events, std::uint64_t known_as) {
    epoll_event event{};
    event.events = events;
    event.data.u64 = known_as;
    kernel::epoll_control(state.events, operation, descriptor, &event);
}

void watch(int descriptor, int operation, std::uint32_t events) {
    watch(descriptor, operation, events, static_cast<std::uint64_t>(descriptor));
}

// Each listener is watched while the server accepts, nothing pauses every
// listener and nothing pauses it alone.
void watch_listeners() {
    for (std::size_t which = 0; which < state.listeners.count; ++which) {
        listener_watch& watching = state.watches[which];
        const int descriptor = state.listeners.all[which].descriptor;
        const bool wanted =
            !state.stopping && state.paused_until_ms < 0 && watching.paused_until_ms < 0 && descriptor >= 0;
        if (wanted != watching.watched) {
            watch(descriptor, wanted ? EPOLL_CTL_ADD : EPOLL_CTL_DEL, EPOLLIN, listener_mark | which);
            watching.watched = wanted;
        }
        watching.waiting = watching.waiting && wanted;
    }
}

// Every listener waits, for want of descriptors.
void pause_for(std::int64_t milliseconds, std::int64_t now_ms) {
    state.paused_until_ms = now_ms + milliseconds;
    watch_listeners();
}

// Accepting on one listener failed in a way that may last (it no longer
// listens, or the system lacks memory): it alone waits, and the others go on.
void pause_listener(std::size_t which, int failure, std::int64_t now_ms) {
    state.watches[which].paused_until_ms = now_ms + back_off_ms;
    watch_listeners();
    log_line(
        log_kind::listener_failed, now_ms,
        {"cannot accept on listening socket ", std::uint64_t{which + 1}, " of ", std::uint64_t{state.listeners.count},
         " (", error_name(failure), "): trying it again in ", std::uint64_t{back_off_ms}, " ms"});
}

// Ends the pauses that are over; their listeners may have connections waiting.
void end_pauses(std::int64_t now_ms) {
    if (state.paused_until_ms >= 0 && now_ms >= state.paused_until_ms) {
        state.paused_until_ms = -1;
        raise_descriptor_limit();
        for (listener_watch& watching : state.watches) {
            watching.waiting = true;
        }
    }
    for (listener_watch& watching : state.watches) {
        if (watching.paused_until_ms >= 0 && now_ms >= watching.paused_until_ms) {
            watching.paused_until_ms = -1;
            watching.waiting = true;
        }
    }
    watch_listeners();
}

void close_connection(std::uint32_t slot) {
    release(state.table, slot);
    kernel::close(slot);
}

// Waits for what the connection's phase needs next, telling the epoll set
// only when that changes.
void watch_for(std::uint32_t slot, std::uint8_t wanted) {
    session& dialogue = state.sessions[slot];
    if (dialogue.watching != wanted) {
        const std::uint32_t events =
            ((wanted & wants_input) != 0 ? EPOLLIN : 0U) | ((wanted & wants_output) != 0 ? EPOLLOUT : 0U);
        watch(static_cast<int>(slot), EPOLL_CTL_MOD, events);
        dialogue.watching = wanted;
    }
}

session_phase phase_of(std::uint32_t slot) {
    return state.table.slots[slot].phase;
}

// Writes what is due of the opening and, once the number is in, the answer;
// then shuts the sending side and lingers.
void send_output(std::uint32_t slot, std::int64_t now_ms) {
    session& dialogue = state.sessions[slot];
    const std::string_view answer =
        dialogue.scanner.finished ? answer_to(scanned_selection(dialogue.scanner)) : std::string_view();
    const std::size_t total = opening.size() + answer.size();
    if (dialogue.written < total) {
        std::array<iovec, 2> pieces{};
        std::size_t count = 0;
        const auto add = [&](std::string_view text, std::size_t from) {
            if (from < text.size()) {
                pieces[count++] = {const_cast<char*>(text.data() + from), text.size() - from};
            }
        };
        if (dialogue.written < opening.size()) {
            add(opening, dialogue.written);
            add(answer, 0);
        } else {
            add(answer, dialogue.written - opening.size());
        }
        const long sent = kernel::send_pieces(static_cast<int>(slot), std::span(pieces.data(), count));
        if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            close_connection(slot);
            return;
        }
        dialogue.written += sent > 0 ? static_cast<std::uint32_t>(sent) : 0;
    }
    if (dialogue.written < total) {
        watch_for(slot, phase_of(slot) == session_phase::awaiting_number ? wants_input | wants_output : wants_output);
    } else if (phase_of(slot) == session_phase::answering) {
        kernel::shut_down_sending(static_cast<int>(slot));
        ++state.served;
        move_to(state.table, slot, session_phase::lingering, now_ms);
        watch_for(slot, wants_input);
    } else {
        watch_for(slot, wants_input);
    }
}

bool fatal_read_error(long got) {
    return got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
}

// Hands the scanner what came after the opening; once it has the number,
// the answer goes out.
void take_input(std::uint32_t slot, std::string_view piece, std::int64_t now_ms) {
    session& dialogue = state.sessions[slot];
    if (!piece.empty()) {
        dialogue.thrown_away = static_cast<std::uint32_t>(piece.size() - scan_selection(dialogue.scanner, piece));
    }
    if (dialogue.scanner.finished) {
        move_to(state.table, slot, session_phase::answering, now_ms);
        send_output(slot, now_ms);
    }
}

void read_number(std::uint32_t slot, std::int64_t now_ms) {
    const long got = kernel::receive(static_cast<int>(slot), shared_block);
    if (fatal_read_error(got)) {
        close_connection(slot);
        return;
    }
    if (got == 0) {
        end_of_selection_input(state.sessions[slot].scanner);
    }
    take_input(slot, std::string_view(shared_block.data(), got > 0 ? static_cast<std::size_t>(got) : 0), now_ms);
}

// Starts the dialogue with a session newly taken in or identified: the
// opening goes out, and what came with its header is its first input.
void open_dialogue(std::uint32_t slot, std::string_view input, std::int64_t now_ms) {
    send_output(slot, now_ms);
    if (phase_of(slot) == session_phase::awaiting_number) {
        take_input(slot, input, now_ms);
    }
}

// The source a client counts toward, as the log names it.
log_piece source_name(const std::optional<ip_address>& client) {
    return client ? log_piece(source_of(*client)) : log_piece("local clients");
}

void log_source_limit(const std::optional<ip_address>& client, std::int64_t now_ms) {
    log_line(log_kind::source_limit, now_ms,
             {"closed a connection from ", source_name(client), " at once at the per-source limit: it already holds ",
              std::uint64_t{max_sessions_per_source}, " sessions"});
}

void log_header_refused(std::uint32_t slot, std::string_view problem, std::int64_t now_ms) {
    log_line(log_kind::header_refused, now_ms,
             {"closed a connection from ", source_name(state.sessions[slot].peer), problem});
}

// What reading a PROXY header has come to.
struct header_progress {
    bool complete = false;  // the header is read and valid
    bool refused = false;   // the connection is to be closed, and was logged so
    ip_address client{};    // once complete: whom the session counts toward
    std::string_view rest;  // once complete: what came after it
};
constexpr header_progress more_to_come{};
constexpr header_progress header_refused{.complete = false, .refused = true, .client = {}, .rest = {}};

// Reads what has come of the header of the connection on `slot`, and logs
// a header refused.
header_progress read_header(std::uint32_t slot, std::int64_t now_ms) {
    session& dialogue = state.sessions[slot];
    const long got = kernel::receive(static_cast<int>(slot), shared_block);
    if (got < 0 && !fatal_read_error(got)) {
        return more_to_come;
    }
    if (got <= 0) {
        // One that ends before its first byte is a health check, no fault.
        if (dialogue.header.now != proxy_header_reader::stage::first_byte) {
            log_header_refused(slot, ": it ended before its PROXY header did", now_ms);
        }
        return header_refused;
    }
    const std::string_view piece(shared_block.data(), static_cast<std::size_t>(got));
    const std::size_t used = read_proxy_header(dialogue.header, piece);
    switch (dialogue.header.verdict) {
    case proxy_verdict::incomplete:
        return more_to_come;
    case proxy_verdict::invalid:
        log_header_refused(slot, ": its PROXY header is not valid", now_ms);
        return header_refused;
    case proxy_verdict::not_served:
        log_header_refused(slot, ": its PROXY header stands for a UDP or UNIX-domain client, which is not served",
                           now_ms);
        return header_refused;
    case proxy_verdict::client:
    case proxy_verdict::own_addresses:
        break;
    }
    // Behind a balancer every listener is a TCP one: the peer has an address.
    const ip_address client = dialogue.header.verdict == proxy_verdict::client ? dialogue.header.client
                                                                               : dialogue.peer.value_or(ip_address{});
    if (!has_room_for(state.table, client)) {
        log_source_limit(client, now_ms);
        return header_refused;
    }
    return {.complete = true,
            .refused = false,
            .client = client,
            .rest = std::string_view(piece.data() + used, piece.size() - used)};
}

// Behind a load balancer: nothing is written before a complete, valid
// header, and only then does the session count toward the client it names.
void go_on_reading_header(std::uint32_t slot, std::int64_t now_ms) {
    const header_progress progress = read_header(slot, now_ms);
    if (progress.refused) {
        close_connection(slot);
    } else if (progress.complete) {
        identify(state.table, slot, progress.client, now_ms);
        open_dialogue(slot, progress.rest, now_ms);
    }
}

// The lingering close: what the client still sends is read and dropped,
// within the bounds of time and bytes, until it closes its side.
void throw_away_input(std::uint32_t slot) {
    session& dialogue = state.sessions[slot];
    const long got = kernel::receive(static_cast<int>(slot), shared_block);
    if (got == 0 || fatal_read_error(got)) {
        close_connection(slot);
        return;
    }
    if (got > 0) {
        dialogue.thrown_away += static_cast<std::uint32_t>(got);
        if (dialogue.thrown_away >= linger_byte_limit) {
            close_connection(slot);
        }
    }
}

void serve_event(std::uint32_t slot, std::uint32_t events, std::int64_t now_ms) {
    const bool readable = (events & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0;
    switch (phase_of(slot)) {
    case session_phase::awaiting_header:
        if (readable) {
            go_on_reading_header(slot, now_ms);
        }
        break;
    case session_phase::awaiting_number:
        if ((events & EPOLLOUT) != 0) {
            send_output(slot, now_ms);
        }
        if (readable && phase_of(slot) == session_phase::awaiting_number) {
            read_number(slot, now_ms);
        }
        break;
    case session_phase::answering:
        send_output(slot, now_ms);
        break;
    case session_phase::lingering:
        throw_away_input(slot);
        break;
    case session_phase::free:
        break;  // closed earlier in this turn
    }
}

void close_overdue(std::int64_t now_ms) {
    for (const session_phase which : timed_phases) {
        const std::int64_t length = phase_length_ms[static_cast<std::size_t>(which)];
        for (std::uint32_t slot = longest_in(state.table, which);
             slot != no_connection && state.table.slots[slot].phase_began_ms + length <= now_ms;
             slot = longest_in(state.table, which)) {
            if (which == session_phase::awaiting_header) {
                log_header_refused(slot, ": its PROXY header was not complete within the time allowed", now_ms);
            }
            close_connection(slot);
        }
    }
}

// Milliseconds until the loop must wake by itself, or -1 for never.
int time_to_wake(std::int64_t now_ms) {
    std::int64_t due = -1;
    const auto consider = [&](std::int64_t moment) {
        if (moment >= 0 && (due < 0 || moment < due)) {
            due = moment;
        }
    };
    for (const session_phase which : timed_phases) {
        const std::uint32_t slot = longest_in(state.table, which);
        if (slot != no_connection) {
            consider(state.table.slots[slot].phase_began_ms + phase_length_ms[static_cast<std::size_t>(which)]);
        }
    }
    consider(state.paused_until_ms);
    for (const listener_watch& watching : state.watches) {
        consider(watching.paused_until_ms);
    }
    consider(held_counts_due_ms());
    return due < 0 ? -1 : static_cast<int>(std::max<std::int64_t>(due - now_ms, 0));
}

// Closes the connection on `slot` so that a newcomer, judged fit to be
// served, can be taken in.
void make_room(std::uint32_t slot, std::int64_t now_ms) {
    if (slot == no_connection) {
        return;
    }
    const std::uint32_t group = state.table.slots[slot].group;
    if (phase_of(slot) == session_phase::lingering) {
        log_line(log_kind::made_room, now_ms,
                 {"every connection slot in use: closed the oldest lingering connection to make room"});
    } else if (group == not_yet_known) {
        log_line(log_kind::made_room, now_ms,
                 {"every connection slot in use: closed the oldest connection still awaiting its PROXY header, of ",
                  std::uint64_t{state.table.groups[group].sessions}, " awaiting theirs, to make room"});
    } else if (group == local_clients) {
        log_line(log_kind::made_room, now_ms,
                 {"every connection slot in use: closed the oldest session of local clients, which held ",
                  std::uint64_t{state.table.groups[group].sessions}, ", to make room"});
    } else {
        const group_entry& source = state.table.groups[group];
        const group_entry& widest = state.table.groups[widest_group_of(state.table, slot)];
        log_line(log_kind::made_room, now_ms,
                 {"every connection slot in use: closed the oldest session of ", source.name, ", which held ",
                  std::uint64_t{source.sessions}, ", within ", widest.name, ", which held ",
                  std::uint64_t{widest.sessions}, ", to make room"});
    }
    close_connection(slot);
}

// The spare descriptor is given up for the moment a newcomer must be taken
// off the queue while no other descriptor is free, and taken again after.
void give_up_spare() {
    if (state.spare >= 0) {
        kernel::close(state.spare);
        state.spare = -1;
    }
}

void take_spare_again() {
    if (state.spare < 0) {
        state.spare = static_cast<int>(open_null());
    }
}

// Out of descriptors although the table said otherwise (the limit was
// lowered under it): the spare descriptor makes room to take the waiting
// connection off the queue and close it, so that accepting never spins on
// it. False when no connection was waiting.
bool refuse_for_want_of_descriptors(int listener, std::int64_t now_ms) {
    if (state.spare < 0) {
        pause_for(back_off_ms, now_ms);
        log_line(log_kind::back_off, now_ms,
                 {"cannot accept (EMFILE, the descriptor limit): waiting ", std::uint64_t{back_off_ms}, " ms"});
        return false;
    }
    give_up_spare();
    const long refused = kernel::accept(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (refused >= 0) {
        kernel::close(refused);
        log_line(log_kind::no_descriptor, now_ms,
                 {"closed a connection at once: the descriptor limit was lowered below the connections held"});
    }
    take_spare_again();
    return refused >= 0;
}

// The newcomer joins the table, making room first when it is full.
void admit(std::uint32_t slot, bool full, std::int64_t now_ms) {
    if (full) {
        make_room(room_to_make(state.table), now_ms);
    }
    state.sessions[slot].watching = wants_input;
    watch(static_cast<int>(slot), EPOLL_CTL_ADD, EPOLLIN);
}

// Judges a connection just accepted before it costs anyone a place: one
// that is to be closed at once (from an untrusted peer, a source at its
// limit, a header refused) is closed without a word; one to be served is
// taken in, and room is made for it when the table is full.
void welcome(std::uint32_t slot, const std::optional<ip_address>& peer, bool full, std::int64_t now_ms) {
    session& dialogue = state.sessions[slot];
    dialogue = {};
    dialogue.peer = peer;
    if (!state.expects_header) {
        if (!has_room_for(state.table, peer)) {
            log_source_limit(peer, now_ms);
            kernel::close(slot);
            return;
        }
        admit(slot, full, now_ms);
        take_in(state.table, slot, peer, now_ms);
        open_dialogue(slot, {}, now_ms);
        return;
    }
    if (!peer || !is_trusted(state.options, *peer)) {
        log_line(
            log_kind::untrusted, now_ms,
            {"closed a connection from ", source_name(peer), " at once: not from a trusted balancer (--proxy-from)"});
        kernel::close(slot);
        return;
    }
    // A balancer sends its header as the connection opens, so it is usually
    // here already: read it at once.
    const header_progress progress = read_header(slot, now_ms);
    if (progress.refused) {
        kernel::close(slot);
        return;
    }
    // Until its header is judged, a newcomer may take the place of nobody
    // whose client is known.
    if (!progress.complete && full) {
        const std::uint32_t room = room_among_unknown(state.table);
        if (room == no_connection) {
            log_line(log_kind::header_pending, now_ms,
                     {"closed a connection from ", source_name(peer),
                      " at once: its PROXY header is not yet complete, and every connection slot holds a session "
                      "whose client is known"});
            kernel::close(slot);
            return;
        }
        make_room(room, now_ms);
        full = false;
    }
    admit(slot, full, now_ms);
    if (progress.complete) {
        take_in(state.table, slot, progress.client, now_ms);
        open_dialogue(slot, progress.rest, now_ms);
    } else {
        take_in_unknown(state.table, slot, now_ms);
    }
}

// What came of trying to take one connection off a listener's queue.
enum class accepted : std::uint8_t {
    one,          // one was taken (served, or closed at once): more may wait
    none_left,    // its queue is empty, or it waits alone after a failure
    every_waits,  // every listener waits for descriptors
};

// Takes one connection off the queue of listener `which` and judges it.
accepted accept_one(std::size_t which, std::int64_t now_ms) {
    const int listener = state.listeners.all[which].descriptor;
    if (state.table.in_use >= usable_slots()) {
        raise_descriptor_limit();  // it may have been raised meanwhile
    }
    if (usable_slots() == 0) {
        pause_for(back_off_ms, now_ms);
        log_line(log_kind::no_slot, now_ms,
                 {"the descriptor limit ", state.descriptor_limit, " leaves no connection slot: reading it again in ",
                  std::uint64_t{back_off_ms}, " ms"});
        return accepted::every_waits;
    }
    // Held beyond the limit, the connections cannot make room for one
    // another: a closed one may leave a descriptor the limit forbids.
    if (state.table.in_use > usable_slots()) {
        return refuse_for_want_of_descriptors(listener, now_ms) ? accepted::one : accepted::every_waits;
    }
    const bool full = state.table.in_use == usable_slots();
    if (full) {
        give_up_spare();
    }
    sockaddr_storage peer{};
    unsigned length = sizeof peer;
    const long descriptor =
        kernel::accept(listener, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (descriptor < 0) {
        const int failure = errno;
        take_spare_again();
        if (failure == EAGAIN || failure == EWOULDBLOCK) {
            return accepted::none_left;
        }
        if (failure == EINTR || failure == ECONNABORTED || failure == EPROTO) {
            return accepted::one;  // gone before it was taken: try the next one
        }
        if (failure == EMFILE) {
            raise_descriptor_limit();
            return refuse_for_want_of_descriptors(listener, now_ms) ? accepted::one : accepted::every_waits;
        }
        pause_listener(which, failure, now_ms);
        return accepted::none_left;
    }
    if (static_cast<std::uint64_t>(descriptor) >= state.capacity) {
        kernel::close(descriptor);  // cannot happen while the table counts right
    } else {
        welcome(static_cast<std::uint32_t>(descriptor), address_of(peer), full, now_ms);
    }
    take_spare_again();
    return accepted::one;
}

// Accepts what waits, one connection from each waiting listener in turn,
// as far as this turn's budget goes; the listener served first moves on
// every turn, so that a flood on one never holds up another's clients.
void accept_waiting(std::int64_t now_ms) {
    take_spare_again();
    const std::size_t count = state.listeners.count;
    std::size_t budget = accepts_per_turn;
    for (bool any_waiting = true; any_waiting && budget > 0;) {
        any_waiting = false;
        for (std::size_t turn = 0; turn < count && budget > 0; ++turn) {
            listener_watch& watching = state.watches[(state.first_to_accept + turn) % count];
            if (!watching.waiting) {
                continue;
            }
            --budget;
            switch (accept_one((state.first_to_accept + turn) % count, now_ms)) {
            case accepted::one:
                any_waiting = true;
                break;
            case accepted::none_left:
                watching.waiting = false;
                break;
            case accepted::every_waits:
                budget = 0;
                break;
            }
        }
    }
    state.first_to_accept = (state.first_to_accept + 1) % count;
    // Epoll tells again next turn of listeners still readable.
    for (listener_watch& watching : state.watches) {
        watching.waiting = false;
    }
}

// Asked to stop, the server closes the listeners it opened itself, so that
// new connections are refused at once and a balancer sends them elsewhere;
// those handed over stay with their owner, their queue for the next server.
void stop_listening() {
    state.stopping = true;
    watch_listeners();
    for (std::size_t which = 0; which < state.listeners.count; ++which) {
        listener& closing = state.listeners.all[which];
        if (closing.opened_here) {
            kernel::close(closing.descriptor);
            closing.descriptor = -1;
        }
    }
}

// A first request to stop ends accepting; a second ends the server.
void take_signals() {
    std::array<signalfd_siginfo, 4> taken;
    for (;;) {
        const long got = kernel::read(state.signals, std::span(reinterpret_cast<char*>(taken.data()), sizeof taken));
        if (got <= 0) {
            return;
        }
        for (std::size_t signal = 0; signal < static_cast<std::size_t>(got) / sizeof(signalfd_siginfo); ++signal) {
            const std::int64_t now_ms = kernel::monotonic_ms();
            if (state.stopping) {
                write_held_counts(now_ms + 1000);
                log_stopped(now_ms);
                kernel::exit_process(0);
            }
            stop_listening();
            log_line(log_kind::stopping, now_ms,
                     {"stopping: no longer accepting; letting ", std::uint64_t{state.table.in_use}, " open",
                      sessions_word(state.table.in_use), " end"});
        }
    }
}

}  // namespace

int serve_connections(const listener_set& listeners, const serving_options& options, char** environment) {
    state.listeners = listeners;
    state.options = options;
    state.expects_header = options.trusted_count > 0;
    hold_standard_streams();
    raise_descriptor_limit();
    state.signals = take_over_signals();
    open_server_log(environment);
    for (std::size_t which = 0; which < state.listeners.count; ++which) {
        const int listening = state.listeners.all[which].descriptor;
        kernel::set_status_flags(listening, kernel::status_flags(listening) | O_NONBLOCK);
    }
    map_table();
    state.events = open_event_descriptor();
    watch(state.signals, EPOLL_CTL_ADD, EPOLLIN);
    state.spare = static_cast<int>(open_null());
    state.descriptors_kept = open_descriptors();
    log_started(kernel::monotonic_ms());
    watch_listeners();

    for (;;) {
        std::int64_t now_ms = kernel::monotonic_ms();
        const long ready = kernel::epoll_wait(state.events, ready_events, time_to_wake(now_ms));
        now_ms = kernel::monotonic_ms();
        for (long event_number = 0; event_number < ready; ++event_number) {
            const epoll_event& event = ready_events[static_cast<std::size_t>(event_number)];
            if ((event.data.u64 & listener_mark) != 0) {
                state.watches[event.data.u64 & ~listener_mark].waiting = true;
            } else if (event.data.u64 == static_cast<std::uint64_t>(state.signals)) {
                take_signals();
            } else {
                serve_event(static_cast<std::uint32_t>(event.data.u64), event.events, now_ms);
            }
        }
        close_overdue(now_ms);
        end_pauses(now_ms);
        // Last in the turn: accepting may reuse a descriptor whose events
        // were taken above.
        if (!state.stopping) {
            accept_waiting(now_ms);
        }
        write_held_counts(now_ms);
        if (state.stopping && state.table.in_use == 0) {
            write_held_counts(now_ms + 1000);
            log_stopped(now_ms);
            return 0;
        }
    }
}
