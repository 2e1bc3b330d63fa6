#pragma once

// Serving: what the loop keeps, and the loop. One process accepts every
// connection on its listeners and holds each to its end from one event
// loop: a turn waits for what is ready, hands each connection's events to
// the connection core, closes what has run out of time, and last accepts
// what waits. A
// listening socket handed over stays with whoever handed it over, so that a
// restart loses no connection waiting in its queue; one the server opened
// itself for players is closed as soon as it is asked to stop. SIGTERM or
// SIGINT stop it once every player's session has ended, and a second one at
// once.

#include <span>

#include "accepting.hpp"
#include "connections.hpp"
#include "deadlines.hpp"
#include "listeners.hpp"
#include "serving_options.hpp"

struct serving_state {
    serving_options options;
    listener_set listeners;
    listener_watches watches;
    connection_core core;
};

// Serves until told to stop and every player's session has ended; returns
// the exit status, 0.
int serve(serving_state& serving);
