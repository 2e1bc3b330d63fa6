#include "event_loop.hpp"

#include <sys/signalfd.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <utility>

namespace {

constexpr std::int64_t retry_ms = 100;

sigset_t signals_of(std::initializer_list<int> numbers) {
    sigset_t set;
    sigemptyset(&set);
    for (const int number : numbers) {
        sigaddset(&set, number);
    }
    return set;
}

const sigset_t stop_requests = signals_of({SIGTERM, SIGINT});
// Read from the signal descriptor: the stop requests, and those an
// administrator's habit may send, which change nothing.
const sigset_t taken_signals = signals_of({SIGTERM, SIGINT, SIGHUP, SIGUSR1, SIGUSR2});

// Waits a moment before trying again to open a descriptor of the server's
// own, `what`, telling why the first time; a request to stop meanwhile ends
// the server, which serves nobody yet.
void pause_unless_stopped(server_log& log, const char* what, bool& told) {
    if (!std::exchange(told, true)) {
        log_line(log, log_kind::waiting_for_descriptors, 0,
                 "cannot open its event loop (%s, %s: its %s): waiting for the descriptor limit to be raised, trying "
                 "again every %lld ms",
                 strerrorname_np(errno), strerrordesc_np(errno), what, static_cast<long long>(retry_ms));
    }
    const timespec pause{0, retry_ms * 1000 * 1000};
    if (sigtimedwait(&stop_requests, nullptr, &pause) > 0) {
        std::exit(0);
    }
}

std::uint64_t record_of(event_source source) {
    return (std::uint64_t{static_cast<std::uint8_t>(source.kind)} << 32U) | source.index;
}

int control(event_loop& loop, int operation, int descriptor, std::uint32_t events, event_source source) {
    epoll_event event{};
    event.events = events;
    event.data.u64 = record_of(source);
    return epoll_ctl(loop.events, operation, descriptor, &event) == 0 ? 0 : errno;
}

}  // namespace

void open_event_loop(event_loop& loop, server_log& log) {
    bool told = false;
    // A stop request must reach the signal descriptor even if it was
    // ignored, a running interval timer must not end the server, and
    // neither a write to a client that has gone nor a log file at the
    // file-size limit must either: the write fails instead.
    const sigset_t taken = signals_of({SIGTERM, SIGINT, SIGHUP, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF});
    sigprocmask(SIG_BLOCK, &taken, nullptr);
    for (const int read_signal : {SIGTERM, SIGINT, SIGHUP, SIGUSR1, SIGUSR2}) {
        static_cast<void>(std::signal(read_signal, SIG_DFL));
    }
    for (const int raised_by_a_write : {SIGPIPE, SIGXFSZ}) {
        static_cast<void>(std::signal(raised_by_a_write, SIG_IGN));
    }
    const itimerval stopped{};
    for (const int timer : {ITIMER_REAL, ITIMER_VIRTUAL, ITIMER_PROF}) {
        setitimer(timer, &stopped, nullptr);
    }
    while ((loop.signals = signalfd(-1, &taken_signals, SFD_NONBLOCK | SFD_CLOEXEC)) < 0) {
        pause_unless_stopped(log, "signal descriptor", told);  // no descriptor to spare yet: the limit may be raised
    }
    while ((loop.events = epoll_create1(EPOLL_CLOEXEC)) < 0) {
        pause_unless_stopped(log, "epoll set", told);
    }
    watch(loop, loop.signals, EPOLLIN, {source_kind::signals, 0});
}

int watch(event_loop& loop, int descriptor, std::uint32_t events, event_source source) {
    return control(loop, EPOLL_CTL_ADD, descriptor, events, source);
}

int change_watch(event_loop& loop, int descriptor, std::uint32_t events, event_source source) {
    return control(loop, EPOLL_CTL_MOD, descriptor, events, source);
}

void stop_watching(event_loop& loop, int descriptor) {
    epoll_ctl(loop.events, EPOLL_CTL_DEL, descriptor, nullptr);
}

std::span<const epoll_event> wait_for_events(event_loop& loop, int timeout_ms) {
    const int ready = epoll_wait(loop.events, loop.ready.data(), static_cast<int>(loop.ready.size()), timeout_ms);
    return std::span(loop.ready).first(ready > 0 ? static_cast<std::size_t>(ready) : 0);
}

event_source source_of(const epoll_event& event) {
    return {static_cast<source_kind>(event.data.u64 >> 32U), static_cast<std::uint32_t>(event.data.u64)};
}

signals_taken take_signals(event_loop& loop) {
    signals_taken taken;
    signalfd_siginfo one{};
    while (read(loop.signals, &one, sizeof one) == sizeof one) {
        const auto number = static_cast<int>(one.ssi_signo);
        if (number == SIGTERM || number == SIGINT) {
            ++taken.stop_requests;
        } else if (taken.other_count < taken.others.size()) {
            taken.others[taken.other_count++] = number;
        }
    }
    return taken;
}

std::int64_t monotonic_ms() {
    return monotonic_us() / 1000;
}

std::int64_t monotonic_us() {
    // The clock's own origin is anywhere: a clock faked for a reproducible
    // build reads below zero.
    const auto reading = [] {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        return static_cast<std::int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
    };
    static const std::int64_t origin = reading();
    return reading() - origin;
}
