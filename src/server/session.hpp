#pragma once

// A session of the dialogue with one client, through its phases (see
// connection_table.hpp): behind a balancer its PROXY header first, then the
// opening and the number, the answer, and the lingering close; each phase
// within its deadline.

#include <cstdint>
#include <optional>
#include <string_view>

#include "ip_address.hpp"
#include "read_selection.hpp"
#include "serving_options.hpp"

inline constexpr std::int64_t header_deadline_ms = 5000;   // from the accept, behind a balancer
inline constexpr std::int64_t number_deadline_ms = 60000;  // from the accept, or the header
inline constexpr std::int64_t answer_deadline_ms = 10000;  // from the number
inline constexpr std::int64_t linger_deadline_ms = 5000;   // from the end of the answer
inline constexpr std::uint32_t linger_byte_limit = std::uint32_t{1} << 20U;

// What the dialogue with one connection has come to, beside the table's
// record of it.
struct session {
    std::int64_t accepted_us;  // when it was accepted, on the monotonic clock
    protocol speaks;           // its listener's
    selection_scanner scanner;
    std::optional<ip_address> peer;  // the connection's own address; none for a UNIX-domain one
    std::uint32_t written;           // bytes of the opening and the answer written so far
    std::uint32_t thrown_away;       // bytes read after the number
    std::uint8_t watching;           // the readiness the server waits for
};

struct server;

// The readiness a connection waits for, as `session::watching` keeps it.
inline constexpr std::uint8_t wants_input = 1;
inline constexpr std::uint8_t wants_output = 2;

// Starts the dialogue with a session newly taken in or identified: the
// opening goes out, and `input`, what came with its header, is its first
// input.
void open_dialogue(server& serving, std::uint32_t slot, std::string_view input, std::int64_t now_ms);

// Reads what the connection on `slot` has sent into the read block:
// recv(2)'s count, and whether a failure means the connection is gone.
long receive(server& serving, std::uint32_t slot);
bool fatal_read_error(long got);

// Forgets the connection on `slot` and closes it.
void close_connection(server& serving, std::uint32_t slot);

// Waits for what the connection's phase needs next (wants_input,
// wants_output), telling the epoll set only when that changes; where the
// system will not, the connection is closed, counted and logged.
void watch_for(server& serving, std::uint32_t slot, std::uint8_t wanted);

// Counts and logs a connection from `peer` closed at once because the
// system would not watch it (`failure`: ENOMEM, ENOSPC).
void tell_unwatched(server& serving, const std::optional<ip_address>& peer, int failure, std::int64_t now_ms);

// The lingering close: what the client still sends is read and dropped,
// within the bounds of time and bytes, until it closes its side.
void throw_away_input(server& serving, std::uint32_t slot);

// Counts a session answered over `over`, by its answer and its duration.
void count_answer(server& serving, protocol over, std::optional<std::int32_t> selection, std::int64_t accepted_us);

// Goes on with the dialogue on `slot`, which epoll says is ready for
// `events`, once its client is known.
void serve_event(server& serving, std::uint32_t slot, std::uint32_t events, std::int64_t now_ms);

// Closes every connection whose phase has run out of time, and tells when
// the next deadline comes (-1: none).
void close_overdue(server& serving, std::int64_t now_ms);
std::int64_t next_deadline_ms(const server& serving);
