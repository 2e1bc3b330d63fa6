#pragma once

// The connection core: a connection's life, whatever it speaks, from its
// taking in (taking_in.hpp) to its one close, for a reason, counted by its
// listener and that reason. The core alone reads it, into the one block,
// and says once what a read means: bytes, the client has finished sending
// (it still reads), or the client is gone. Its protocol (handler.hpp) says
// what to send and where it stands; the core writes it through one writer,
// watches it only when it must wait, and holds each phase to its deadline
// (phase_lengths.hpp). Its output written, it closes at once when every byte its
// client sent is read to its end, and else lingers: its sending side shut,
// what its client still sends read and dropped.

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
#include "proxy_header.hpp"
#include "server_log.hpp"
#include "vocabulary.hpp"

inline constexpr std::uint32_t linger_byte_limit = std::uint32_t{1} << 20U;  // read and dropped in a lingering close

// What the core keeps of each connection, beside the table's record.
struct connection_record {
    std::int64_t accepted_us;        // when it was accepted, on the monotonic clock
    std::int64_t answering_us;       // when its answer began: its number had come
    std::optional<ip_address> peer;  // the connection's own address; none for a UNIX-domain one
    std::uint32_t written;           // bytes written of the round of output going out
    std::uint32_t thrown_away;       // bytes read and dropped once its protocol was done
    std::uint32_t watching;          // the events it is watched for; none while out of the epoll set
    std::uint8_t place;              // where its protocol keeps its state, if held apart
    protocol speaks;                 // its listener's
    bool opened;                     // handed to its protocol
    bool output_waits;               // a round of its output waits for room to be written
    bool heard;                      // a byte of it has been read
    bool done;                       // its protocol is done: its output is all there is
    bool hung_up;                    // its client has shut its sending side, as epoll told
    bool input_ended;                // every byte its client sent is read, to its end
    close_reason reason;             // once done
    std::optional<answer_kind> answer;
};

// A protocol's memory: its state for each connection, and its state for all.
struct protocol_memory {
    std::span<std::byte> each;
    std::span<std::byte> shared;
};

struct connection_core {
    event_loop loop;
    connection_table table;
    descriptor_budget descriptors;
    std::span<connection_record> records;    // by slot
    std::span<proxy_header_reader> headers;  // by slot, behind a balancer
    std::span<char> read_block;              // every connection reads through it
    std::array<protocol_memory, protocols> memory{};
    std::array<std::uint64_t, protocols> places_taken{};  // of a protocol held apart, a bit each
    std::array<bool, protocols> listening{};              // a listener speaks it
    std::array<bool, room_levels> rooms_possible{};       // where room can be made, from the clients that may come
    bool expects_header = false;                          // behind a balancer: every connection starts with one
    bool draining = false;              // asked to stop, it accepts no player and lets its sessions end
    std::int64_t earliest_due_ms = -1;  // no deadline comes before it; -1: none to come
    const std::array<const protocol_handler*, protocols>* handlers = nullptr;
    server_log log;
    server_counters counters;
};

const protocol_handler& handler_of(const connection_core& core, protocol speaks);

// Connections held now, players' alone, and those of `speaks`.
std::uint32_t players_held(const connection_core& core);
std::uint32_t held_of(const connection_core& core, protocol speaks);

// The connection on `slot` has entered `phase` at `now_ms`: its deadline
// may be the earliest.
void note_deadline(connection_core& core, session_phase phase, std::int64_t now_ms);

// What one read of a connection came to: its bytes (in the read block),
// and whether its client has finished sending, every byte of it read; or
// nothing yet; or its client is gone.
struct arrival {
    enum class kind : std::uint8_t { bytes, nothing, gone };
    kind is = kind::nothing;
    std::span<char> bytes;
    bool finished = false;
};
arrival read_in(connection_core& core, std::uint32_t slot);

// Opens the connection on `slot`, its client known (none for a local one):
// counted toward it in its protocol's first phase, handed to its protocol
// with what it has sent, `finished` when that is all.
void open_connection(connection_core& core, std::uint32_t slot, const std::optional<ip_address>& client,
                     std::span<char> input, bool finished, std::int64_t now_ms);

// Goes on with the connection on `slot`, which epoll says is ready for
// `events`: room to write, then what came.
void serve_ready(connection_core& core, std::uint32_t slot, std::uint32_t events, std::int64_t now_ms);

// Watches the connection for what it waits for next; where the system will
// not, it is refused (cannot_watch): false.
bool watch_what_waits(connection_core& core, std::uint32_t slot);

// Closes the connection on `slot` for `reason`, or for the reason its
// protocol decided: its protocol's last words first, if it has any.
void close_connection(connection_core& core, std::uint32_t slot, close_reason reason);

// A connection accepted on a listener that speaks `speaks` and never taken
// in (refused at its accept, or gone before its PROXY header began):
// closed, and counted for `reason`.
void close_untaken(connection_core& core, int descriptor, protocol speaks, close_reason reason);

// Closes every connection whose phase has run out of time. The core keeps
// the earliest deadline as connections enter their phases (earliest_due_ms,
// -1 for none), so that a turn with none due costs nothing; a connection
// closed before its deadline leaves it early, and the turn that wakes for
// it finds the next.
void close_overdue(connection_core& core, std::int64_t now_ms);

// Closes every connection for `reason` (the server stopping at once).
void close_every(connection_core& core, close_reason reason);

// Asked to stop: no player is taken any more, and the connections that have
// begun nothing (a browser's spare connection, a balancer's that has sent
// no byte of its header) are closed; the sessions in progress go on.
void begin_drain(connection_core& core);

// Logs a connection refused for `why` from `source` (its address, or that
// of its client once known), with `detail` after the sentence if any; the
// core counts it where it closes the connection.
void tell_refusal(connection_core& core, refusal why, const std::optional<ip_address>& source, std::int64_t now_ms,
                  std::string_view detail = {});
