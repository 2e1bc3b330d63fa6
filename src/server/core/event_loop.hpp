#pragma once

// The server's one event loop: an epoll set of everything it waits on, and
// the signals it takes (the stop requests SIGTERM and SIGINT; SIGHUP,
// SIGUSR1 and SIGUSR2, which change nothing) read from a signal descriptor,
// so that no handler ever runs in the middle of the server's work.

#include <sys/epoll.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "server_log.hpp"

// What an epoll record stands for: a connection (by its descriptor, which
// is its slot), a listener (by its place among them), or the signals.
enum class source_kind : std::uint8_t { connection, listener, signals };

struct event_source {
    source_kind kind;
    std::uint32_t index;
};

struct event_loop {
    int events = -1;   // the epoll set
    int signals = -1;  // the signal descriptor
    std::array<epoll_event, 256> ready{};
};

// Takes the signals over, whatever the launcher left (stop requests
// ignored or blocked, an interval timer running, SIGPIPE at its default),
// and opens the loop's descriptors; while it cannot (no descriptor to spare
// yet), it tries again every 100 ms, and a stop request meanwhile ends the
// process. Its first failure is logged.
void open_event_loop(event_loop& loop, server_log& log);

// Waits on `descriptor` for `events` (EPOLLIN, EPOLLOUT), as `source`;
// changes what it waits for; stops waiting on it. The first two return 0,
// or the error that keeps the system from it (ENOMEM, or ENOSPC at its
// limit on watches).
int watch(event_loop& loop, int descriptor, std::uint32_t events, event_source source);
int change_watch(event_loop& loop, int descriptor, std::uint32_t events, event_source source);
void stop_watching(event_loop& loop, int descriptor);

// The events that came within `timeout_ms` (-1: however long it takes).
std::span<const epoll_event> wait_for_events(event_loop& loop, int timeout_ms);

// What an event's record stands for.
event_source source_of(const epoll_event& event);

// The signals that came since last asked: the stop requests (SIGTERM,
// SIGINT), counted, and the others read (SIGHUP, SIGUSR1, SIGUSR2), the
// first few of them.
struct signals_taken {
    std::size_t stop_requests = 0;
    std::array<int, 8> others{};
    std::size_t other_count = 0;
};
signals_taken take_signals(event_loop& loop);

// Milliseconds and microseconds on the monotonic clock, which no one can set,
// counted from the first reading: every moment is at least zero, so -1 may
// stand for "never".
std::int64_t monotonic_ms();
std::int64_t monotonic_us();
