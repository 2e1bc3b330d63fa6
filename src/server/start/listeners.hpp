#pragma once

// Where the server's listening sockets come from, found before anything is
// written (pennonryd(8) tells each way): standard input, systemd's protocol
// (sd_listen_fds(3), its names telling what each socket's clients speak),
// and --listen, --web and --metrics. Every one found is served, from the
// one event loop.

#include <array>
#include <cstddef>
#include <cstdint>

#include "serving_options.hpp"

inline constexpr std::size_t max_handed_over = 64;
inline constexpr std::size_t max_listeners = 1 + max_handed_over + max_listen_addresses;

struct listener {
    int descriptor;
    protocol speaks;
    bool opened_here;   // by --listen: the server closes it when asked to stop
    bool ipv4_instead;  // asked for [::], opened as 0.0.0.0 where the system has no IPv6
    bool local;         // UNIX-domain: its clients have no address
};

struct listener_set {
    std::array<listener, max_listeners> all{};
    std::size_t count = 0;
};

// Gathers every listener, opening those --listen asks for, and makes each
// non-blocking; returns what stops it, as the command line's problems are
// told.
start_problem gather_listeners(const serving_options& options, listener_set& found);

// Closes a listener the server opened itself: new connections are refused.
void stop_listening_on(listener& one);
