#pragma once

// The server's one event loop: an epoll set of everything it waits on, and
// the stop requests (SIGTERM, SIGINT) read from a signal descriptor, so that
// no handler ever runs in the middle of the server's work.

#include <sys/epoll.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

// What an epoll record stands for: a connection (by its descriptor, which
// is its slot), a listener (by its place among them), or the stop requests.
enum class source_kind : std::uint8_t { connection, listener, stop_requests };

struct event_source {
    source_kind kind;
    std::uint32_t index;
};

struct event_loop {
    int events = -1;   // the epoll set
    int signals = -1;  // the signal descriptor of the stop requests
    std::array<epoll_event, 256> ready{};
};

// Takes the signals over, whatever the launcher left (stop requests
// ignored or blocked, an interval timer running, SIGPIPE at its default),
// and opens the loop's descriptors; while it cannot (no descriptor to spare
// yet), it tries again every 100 ms, and a stop request meanwhile ends the
// process.
void open_event_loop(event_loop& loop);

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

// How many stop requests came since last asked.
std::size_t take_stop_requests(event_loop& loop);

// Milliseconds and microseconds on the monotonic clock, which no one can set,
// counted from the first reading: every moment is at least zero, so -1 may
// stand for "never".
std::int64_t monotonic_ms();
std::int64_t monotonic_us();
