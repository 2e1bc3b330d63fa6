#pragma once

// The connection core: a connection's life, whatever it speaks. It is taken
// in (taking_in.hpp), into the table (admission/connection_table.hpp) and
// a record here; what it sends is read into the one block every connection
// reads through; what it is sent goes out through one writer, in pieces; it
// is watched for what its phase needs next, and only when it must wait; it
// moves from phase to phase, each within its deadline (deadlines.hpp); its
// output written, it is closed at once if its client has ended and all it
// sent is read, or else its sending side is shut and what its client still
// sends is read and dropped (the lingering close); and it is closed once,
// for a reason, counted by its listener and that reason. What it speaks is
// its protocol's (handler.hpp), reached through the entry points the
// protocol gives.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "connection_table.hpp"
#include "counters.hpp"
#include "descriptors.hpp"
#include "event_loop.hpp"
#include "handler.hpp"
#include "ip_address.hpp"
#include "server_log.hpp"
#include "vocabulary.hpp"

inline constexpr std::uint32_t linger_byte_limit = std::uint32_t{1} << 20U;  // read and dropped in a lingering close

// What the core keeps of each connection, beside the table's record.
struct connection_record {
    std::int64_t accepted_us;        // when it was accepted, on the monotonic clock
    std::int64_t answering_us;       // when its answer began: its number had come
    std::optional<ip_address> peer;  // the connection's own address; none for a UNIX-domain one
    std::uint32_t written;           // bytes of its output written, as its protocol counts them
    std::uint32_t thrown_away;       // bytes read and dropped: after its number, in its lingering close
    protocol speaks;                 // its listener's
    std::uint8_t watching;           // the readiness it waits for
    bool registered;                 // in the epoll set
    bool decided;                    // its reason decided, its close to come after the lingering close
    bool hung_up;                    // epoll told that its client has shut its sending side
    bool input_ended;                // all its client sent is read, to its end: nothing to linger for
    close_reason reason;             // once decided
};

// The readiness a connection waits for, as `connection_record::watching`
// keeps it.
inline constexpr std::uint8_t wants_input = 1;
inline constexpr std::uint8_t wants_output = 2;

// A protocol's memory: its state for each slot, and its state for all.
struct protocol_memory {
    std::span<std::byte> by_slot;
    std::span<std::byte> shared;
};

struct connection_core {
    event_loop loop;
    connection_table table;
    descriptor_budget descriptors;
    std::span<connection_record> records;  // by slot
    std::span<char> read_block;            // every connection reads through it
    std::array<protocol_memory, protocols> memory{};
    std::array<bool, protocols> listening{};  // a listener speaks it
    bool draining = false;                    // asked to stop, it accepts no player and lets its sessions end
    std::int64_t earliest_due_ms = -1;        // no deadline comes before it; -1: none to come
    const std::array<const protocol_handler*, protocols>* handlers = nullptr;
    server_log log;
    server_counters counters;
};

// A protocol's state for the connection on `slot`, and its shared state,
// in the memory laid out for it.
template <typename state>
state& state_of(connection_core& core, protocol speaks, std::uint32_t slot) {
    return reinterpret_cast<state*>(core.memory[static_cast<std::size_t>(speaks)].by_slot.data())[slot];
}
template <typename state>
state& shared_state_of(connection_core& core, protocol speaks) {
    return *reinterpret_cast<state*>(core.memory[static_cast<std::size_t>(speaks)].shared.data());
}

const protocol_handler& handler_of(const connection_core& core, protocol speaks);

// The count of connections of the listener of the connection on `slot`, in
// its phase.
std::uint32_t& held_in(connection_core& core, std::uint32_t slot);

// The connection on `slot` has entered `phase` at `now_ms`: its deadline
// may be the earliest.
void note_deadline(connection_core& core, session_phase phase, std::int64_t now_ms);

// Reads what the connection on `slot` has sent into the read block:
// recv(2)'s count, and whether a failure means the connection is gone. A
// read that finds the end of the client's input, or all that came before
// the end epoll told of, marks the input ended.
long receive(connection_core& core, std::uint32_t slot);
bool fatal_read_error(long got);

// The one writer: sends what it can of `pieces`, in order, from byte
// `written` on, and counts what went. A failure closes the connection (its
// client gone).
enum class written_state : std::uint8_t { all, waiting, failed };
written_state write_pieces(connection_core& core, std::uint32_t slot, std::span<const std::string_view> pieces,
                           std::uint32_t& written);
std::size_t total_of(std::span<const std::string_view> pieces);

// Waits for what the connection needs next (wants_input, wants_output),
// telling the epoll set only when that changes; where the system will not,
// the connection is refused (cannot_watch): false.
bool watch_for(connection_core& core, std::uint32_t slot, std::uint8_t wanted);

// Moves the connection on to `next`, a later phase.
void move_to(connection_core& core, std::uint32_t slot, session_phase next, std::int64_t now_ms);

// Its output is all written, and its end decided for `reason`. A client
// that has ended, all it sent read, is closed at once for that reason;
// any other, its sending side shut, lingers (a player's in the lingering
// phase) until its client closes, then is closed for that reason. One
// never watched by epoll has had no word of its client's end: one read
// tells.
void finish_output(connection_core& core, std::uint32_t slot, close_reason reason, std::int64_t now_ms);

// Goes on with the connection on `slot`, which epoll says is ready for
// `events`: its protocol is handed the room to write first, then what has
// come, each apart, unless the output has finished meanwhile; what comes
// after the output (the lingering close) is the core's.
void serve_ready(connection_core& core, std::uint32_t slot, std::uint32_t events, std::int64_t now_ms);

// Closes the connection on `slot` for `reason`, or for the reason decided
// before its lingering close: its protocol's last words first, if any.
void close_connection(connection_core& core, std::uint32_t slot, close_reason reason);

// A connection accepted on a listener that speaks `speaks` and never taken
// in (refused at its accept, or gone before its PROXY header began):
// closed, and counted for `reason`.
void close_untaken(connection_core& core, int descriptor, protocol speaks, close_reason reason);

// Closes every connection for `reason` (the server stopping at once).
void close_every(connection_core& core, close_reason reason);

// Counts a session answered over `over`, by its answer and its duration.
void count_answer(connection_core& core, std::uint32_t slot, std::optional<std::int32_t> selection);
