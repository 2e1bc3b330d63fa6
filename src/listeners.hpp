#pragma once

// Where the server's listening sockets come from, found before anything is
// written. Every one found is served, from the one event loop:
//   - a listening stream socket on standard input, as inetd's "wait" and
//     systemd's StandardInput=socket hand one over;
//   - sockets handed over by systemd's protocol (sd_listen_fds(3)), as
//     socket units and podman do: LISTEN_PID names this process and
//     LISTEN_FDS counts listening stream sockets from descriptor 3 on;
//   - sockets the program opens itself, as --listen=ADDRESS:PORT asks,
//     where nothing hands one over (a container under Kubernetes).

#include <array>
#include <cstddef>
#include <span>

#include "serving_options.hpp"

inline constexpr std::size_t max_handed_over = 64;
inline constexpr std::size_t max_listeners = 1 + max_handed_over + max_listen_addresses;

struct listener {
    int descriptor;
    bool opened_here;   // by --listen: the server closes it when asked to stop
    bool ipv4_instead;  // asked for [::], opened as 0.0.0.0 where the system has no IPv6
    bool local;         // UNIX-domain: its clients have no address
};

struct listener_set {
    std::array<listener, max_listeners> all{};
    std::size_t count = 0;
};

// True when `descriptor` is a listening stream socket.
bool listens_for_connections(int descriptor);

// Whether this run serves: a listening socket on standard input, sockets
// handed over to this very process (descriptor 3 listens and LISTEN_PID
// names it, whatever LISTEN_FDS says), or --listen among `arguments`. Cheap
// enough for every console run: the environment is looked at only when
// descriptor 3 listens.
bool asks_to_serve(std::span<char* const> arguments, char** environment);

// Gathers every listener, opening those --listen asks for; returns what
// stops it, as the command line's problems are told.
option_problem gather_listeners(const serving_options& options, char** environment, listener_set& found);

// Tells `problem` in one line on standard error, "pennonry: PROBLEM:
// ARGUMENT", and returns the exit status for it, 2.
int refuse_to_serve(const option_problem& problem);
