#pragma once

// Serving over TCP in the inetd "wait" style: standard input is a listening
// socket, and each connection it accepts is answered by a process of its own,
// forked from this one, with the connection as its standard input and output.
// The listening socket stays with whoever handed it over (systemd), so that a
// restart of the server loses no connection waiting in its queue.
//
// Limits the server keeps itself:
//   - at most max_sessions sessions at once; more wait in the queue;
//   - at most max_sessions_per_source at once from one source (an IPv4
//     address, an IPv4-mapped IPv6 address counting as its IPv4 address, or
//     an IPv6 /64); a connection beyond that is closed at once;
//   - each session ends session_seconds after its connection was accepted;
//   - a failed accept (no descriptors or memory) or fork backs off and tries
//     again; only SIGTERM or SIGINT end the server, which then stops
//     accepting, lets its sessions finish and exits with status 0.

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

inline constexpr std::size_t max_sessions = 512;
inline constexpr std::size_t max_sessions_per_source = 16;
inline constexpr long session_seconds = 60;

// Where a connection comes from, as the per-source limit counts it: an IPv4
// address in its IPv4-mapped IPv6 form, so that both spellings of it count
// together; any other IPv6 address cut to its /64, the block one host is
// usually given. Every other kind of address is one and the same source.
// The address is kept as two 64-bit halves, in network byte order.
struct source_key {
    std::uint64_t high = 0;
    std::uint64_t low = 0;
    friend bool operator==(const source_key&, const source_key&) = default;
};
source_key source_of(const sockaddr_storage& peer);

// Returns false at once when standard input is not a listening socket.
// Otherwise it serves, and returns true only in the process of one session,
// whose standard input and output are then its connection. The serving
// process itself never returns.
bool serve_connections();
