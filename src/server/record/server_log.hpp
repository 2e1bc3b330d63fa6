#pragma once

// The server's log: a line on standard error for each decision an operator
// needs to know of, its priority first ("<N>", sd-daemon(3)) where standard
// error is the journal. Lines about connections and waits are bounded, at
// most one of each kind a second, the events held back counted into the
// next line of their kind; writing a line never waits: a line that cannot
// go at once, whole, is dropped and counted in the same way.

#include <array>
#include <cstdint>
#include <string_view>

enum class log_kind : std::uint8_t {
    started,
    stopping,
    stopped,
    small_table,              // the connection table could not be mapped whole
    source_limit,             // a connection closed at the per-source limit
    made_room,                // a connection closed to make room
    back_off,                 // accepting waits for want of descriptors
    no_slot,                  // the descriptor limit leaves no connection slot
    no_descriptor,            // a connection closed at once for want of a descriptor
    untrusted,                // a connection closed at once from outside the trusted balancers
    header_refused,           // a connection closed for its PROXY header
    listener_failed,          // accepting on one listening socket failed, and it waits
    header_pending,           // a connection closed at once: its header incomplete, every slot held by a known session
    cannot_watch,             // a connection closed at once: the system would not watch it
    signal_taken,             // a signal that changes nothing (SIGHUP, SIGUSR1, SIGUSR2)
    waiting_for_descriptors,  // the event loop cannot open yet: no descriptor to spare
};
inline constexpr std::size_t log_kinds = static_cast<std::size_t>(log_kind::waiting_for_descriptors) + 1;

struct server_log {
    // How a line reaches standard error without waiting.
    enum class stream_kind : std::uint8_t {
        plain,         // a file, or a descriptor of the server's own in non-blocking mode
        limited_file,  // a file under a file-size limit: a line that would cross it is not begun
        socket,        // sent without waiting
        polled,        // shared and blocking: written only when it has room for a whole line
    };
    struct kind_state {
        std::int64_t last_line_ms = -1000;
        std::uint64_t held = 0;  // events since the last line, not yet told
    };
    stream_kind stream = stream_kind::plain;
    bool to_the_journal = false;  // lines begin with their priority
    // A limited file's limit when the server started (ulimit -f), and
    // whether lines go to its end (O_APPEND) or to its offset.
    std::uint64_t file_size_limit = 0;
    bool appending = false;
    std::array<kind_state, log_kinds> kinds{};
    std::uint64_t lines_held_back = 0;  // events never told in a line of their own
};

// Makes standard error safe to write to without ever waiting, once the
// descriptor limit has been raised. Lines carry their priority when
// standard error is the journal, as JOURNAL_STREAM says.
void open_server_log(server_log& log);

// Writes one line of `kind`, as `format` spells it from the arguments,
// unless a line of its bounded kind was written less than a second before
// `now_ms`.
[[gnu::format(printf, 4, 5)]] void log_line(server_log& log, log_kind kind, std::int64_t now_ms, const char* format,
                                            ...);

// Writes the counts held back once their kind's second has passed, and tells
// when that is next due (or -1 when nothing is held back).
void write_held_counts(server_log& log, std::int64_t now_ms);
std::int64_t held_counts_due_ms(const server_log& log);

// "session" or "sessions", as `count` asks.
constexpr const char* sessions_word(std::uint64_t count) {
    return count == 1 ? "session" : "sessions";
}
