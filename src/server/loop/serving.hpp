#pragma once

// Serving: what the loop keeps, and the loop. A turn waits for what is
// ready, hands each connection's events to the connection core, closes what
// has run out of time, and last accepts what waits; the stop is told in
// pennonryd(8).

#include <span>

#include "accepting.hpp"
#include "connections.hpp"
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
