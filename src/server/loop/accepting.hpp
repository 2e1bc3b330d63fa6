#pragma once

// Accepting: connections are taken off the listeners' queues in turn, the
// first listener moving on every turn, so that a flood on one holds up no
// other's clients; a listener whose clients come one at a time gives one a
// turn, one whose come in batches is emptied, what each has sent read at
// once. A player's connection is judged by admission, from what the core
// has seen of it, before it costs anyone a place. Failures and the want of
// descriptors make a listener, or every one, wait (pennonryd(8)).

#include <array>
#include <cstddef>
#include <cstdint>

#include "listeners.hpp"

// How the loop stands with each listener.
struct listener_watches {
    struct one {
        bool watched = false;               // in the epoll set
        bool waiting = false;               // connections wait on it, this turn
        bool in_batches = false;            // its connections come several a turn: it is emptied each turn
        bool taken_one_of_more = false;     // a turn took one from it and left the rest, if any, to the next
        std::int64_t paused_until_ms = -1;  // after accepting on it failed
    };
    std::array<one, max_listeners> each{};
    std::size_t first_to_accept = 0;          // the listener served first this turn
    std::int64_t paused_until_ms = -1;        // every listener waits for descriptors
    std::int64_t earliest_pause_end_ms = -1;  // no pause ends before it; -1: none
};

struct serving_state;

// Puts into the epoll set each listener that is to be watched (the server
// accepts on it, and nothing pauses it), and takes out the others; one the
// system will not watch waits as after a failed accept, and is tried again.
void watch_listeners(serving_state& serving, std::int64_t now_ms);

// A listener epoll says is readable has connections waiting.
void note_waiting(serving_state& serving, std::size_t which);

// Ends the pauses that are over, and tells when the next ends (-1: none).
void end_pauses(serving_state& serving, std::int64_t now_ms);
std::int64_t next_pause_end_ms(const serving_state& serving);

// Accepts what waits, as far as this turn's budget goes.
void accept_waiting(serving_state& serving, std::int64_t now_ms);

// Asked to stop, the server takes no player and closes the players'
// listeners it opened itself, so that a balancer sends newcomers elsewhere;
// those handed over keep their queue for the next server.
void stop_listening(serving_state& serving, std::int64_t now_ms);
