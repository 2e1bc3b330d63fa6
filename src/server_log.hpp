#pragma once

// The server's log: a line on standard error for each decision an operator
// needs to know of, beginning with its priority as the journal reads it
// ("<N>", sd-daemon(3)) when standard error is the journal, and plain
// elsewhere (a container's log, a file). Lines about connections and waits
// are bounded: at
// most one line of each kind a second, and the events held back are counted
// into the next line of their kind, so that no flood floods the log.
// Writing a line never waits: a line that cannot go at once is dropped and
// counted in the same way.

#include <cstdint>
#include <initializer_list>
#include <string_view>

#include "ip_address.hpp"

enum class log_kind : std::uint8_t {
    started,
    stopping,
    stopped,
    source_limit,     // a connection closed at the per-source limit
    made_room,        // a connection closed to make room
    back_off,         // accepting waits for want of descriptors or memory
    no_slot,          // the descriptor limit leaves no connection slot
    no_descriptor,    // a connection closed at once for want of a descriptor
    untrusted,        // a connection closed at once from outside the trusted balancers
    header_refused,   // a connection closed for its PROXY header
    listener_failed,  // accepting on one listening socket failed, and it waits
    header_pending,   // a connection closed at once: its header incomplete, every slot held by a known session
};

// One piece of a line: a text, a number, or a network, which the line names
// as an address (a.b.c.d, an IPv6 address in its short form) with its
// prefix unless it is a single IPv4 address.
struct log_piece {
    enum class form : std::uint8_t { text, number, network };
    form is;
    std::string_view text{};
    std::uint64_t number = 0;
    network named{};

    log_piece(std::string_view words) : is(form::text), text(words) {}
    log_piece(const char* words) : log_piece(std::string_view(words)) {}
    log_piece(std::uint64_t value) : is(form::number), number(value) {}
    log_piece(const network& value) : is(form::network), named(value) {}
};

// Makes standard error safe to write to without ever waiting, once the
// descriptor limit has been raised. Lines carry their priority when
// standard error is the journal, as JOURNAL_STREAM in `environment` says.
void open_server_log(char** environment);

// Writes one line of `kind`, made of `pieces`, unless a line of its bounded
// kind was written less than a second before `now_ms`.
void log_line(log_kind kind, std::int64_t now_ms, std::initializer_list<log_piece> pieces);

// Writes the counts held back once their kind's second has passed, and tells
// when that is next due (or -1 when nothing is held back).
void write_held_counts(std::int64_t now_ms);
std::int64_t held_counts_due_ms();

// "session" or "sessions", as `count` asks.
constexpr std::string_view sessions_word(std::uint64_t count) {
    return count == 1 ? " session" : " sessions";
}
