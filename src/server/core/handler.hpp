#pragma once

// What a protocol is to the connection core: a state machine, as h11 and
// wsproto are, handed the bytes that came and whether its client has
// finished sending, that says what to send and where the connection stands.
// It never reads, writes, watches or closes a connection; the core does, for
// every protocol alike, and knows none by name (protocols/handlers.hpp).
// `opened` comes once the client is known, then `take` with what comes.
// `output` gives one round of output: until the core calls `sent`, the round
// written whole, each call gives the same pieces and may add more at the
// end. A connection whose reply says it is done is handed no more input,
// and is ended once its output is written; `closing` comes only for one
// that was opened and is ended before its protocol was done.

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <new>
#include <optional>
#include <span>
#include <string_view>

#include "vocabulary.hpp"

struct connection_core;

// A protocol's state for one connection, and for all of its connections,
// in the memory the core laid out for it.
struct protocol_call {
    std::byte* own;
    std::byte* shared;
};
template <typename state>
state& own_state(protocol_call call) {
    return *std::launder(reinterpret_cast<state*>(call.own));
}
template <typename state>
state& shared_state(protocol_call call) {
    return *std::launder(reinterpret_cast<state*>(call.shared));
}

struct protocol_reply {
    session_phase phase;                  // where the connection stands now
    bool done = false;                    // its output, once written, is all: it ends then
    close_reason reason{};                // why, once done
    std::optional<answer_kind> answer{};  // once done: a player answered, counted once written
};

struct output_pieces {
    std::array<std::string_view, 8> pieces{};
    std::size_t count = 0;
    void add(std::string_view piece) { pieces[count++] = piece; }
    [[nodiscard]] std::span<const std::string_view> view() const { return std::span(pieces).first(count); }
};

// What the protocols are given when the server starts.
struct protocol_settings {
    const connection_core* server;              // read by the scrapes, never changed
    std::span<const std::string_view> origins;  // beside a page's own, those that may play
};

// A set of phases, a bit each.
constexpr std::uint32_t phases_of(std::initializer_list<session_phase> phases) {
    std::uint32_t set = 0;
    for (const session_phase one : phases) {
        set |= std::uint32_t{1} << index_of(one);
    }
    return set;
}

struct protocol_handler {
    // The first phase of one of its connections once its client is known,
    // and every phase they pass through; and whether it finds faults in
    // what its clients send.
    session_phase first_phase;
    std::uint32_t phases;
    bool finds_faults;
    // None for a player's: its connections are sessions in the players'
    // table, counted toward their sources under their limits. Else the
    // connections it holds apart from the players' at the most; when a
    // newcomer finds them all held, the oldest makes room.
    std::optional<std::uint32_t> held_apart;
    // The memory it keeps for each connection, and once for all of them.
    std::size_t bytes_per_connection;
    std::size_t shared_bytes;
    // Makes its shared state, once its memory is laid out and before the
    // server sandboxes itself; none when it shares nothing.
    void (*prepare)(protocol_call call, const protocol_settings& settings);
    protocol_reply (*opened)(protocol_call call);
    protocol_reply (*take)(protocol_call call, std::span<char> bytes, bool finished);
    output_pieces (*output)(protocol_call call);
    void (*sent)(protocol_call call);
    // The connection ends for `reason` before its protocol was done: what
    // it says last, written at once if it can be (a close frame); none, or
    // nothing said, for nothing. `all_written` when no output waits.
    std::string_view (*closing)(protocol_call call, close_reason reason, bool all_written);
};
