#pragma once

// What a protocol gives the connection core: its entry points, and what it
// needs of it. The core calls them for every connection on a listener that
// speaks the protocol, as nginx calls a listening socket's handler; the
// table of them, one entry a protocol, stands with the protocols
// (protocols/handlers.hpp). The core knows no protocol by name.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "serving_options.hpp"
#include "vocabulary.hpp"

struct connection_core;

struct protocol_handler {
    // The first phase of one of its connections once its client is known.
    session_phase first_phase;
    // 0 for a player's: its connections are sessions in the players' table,
    // counted toward their sources under their limits. Else the
    // connections it holds apart from the players' at the most; when a
    // newcomer finds them all held, the oldest makes room.
    std::size_t slots_apart;
    // The memory it keeps for each connection, and once for all of them.
    std::size_t bytes_per_slot;
    std::size_t shared_bytes;
    // Makes its shared state, once its memory is laid out and before the
    // server sandboxes itself.
    void (*prepare)(connection_core& core, const serving_options& options);
    // A connection taken in, its client known: `input` is what came with its
    // PROXY header, in the read block.
    void (*opened)(connection_core& core, std::uint32_t slot, std::span<char> input, std::int64_t now_ms);
    // A connection epoll says is ready for `events` (EPOLLIN, EPOLLOUT, ...),
    // but for its lingering close, which the core holds.
    void (*ready)(connection_core& core, std::uint32_t slot, std::uint32_t events, std::int64_t now_ms);
    // A connection is being closed for `reason`: what it says last, written
    // if it can be at once (a close frame), or nothing; what it kept for the
    // connection beside its slot is let go.
    std::string_view (*closing)(connection_core& core, std::uint32_t slot, close_reason reason);
};
