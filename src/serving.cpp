#include "serving.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>

// Every call goes through syscall(2), as in console.cpp: a run that never
// serves must not pay a symbol lookup at start-up for anything named here.
// That holds for fork too. The process is single-threaded and holds no C
// library state that fork's handlers would mend (no stdio, no heap, no
// locks), so it is copied with the clone system call directly.
namespace {

// The kernel's signal set, as rt_sigprocmask and signalfd4 take it.
using kernel_signal_set = std::uint64_t;

constexpr kernel_signal_set signal_bit(int signal_number) {
    return kernel_signal_set{1} << static_cast<unsigned>(signal_number - 1);
}

// Taken through a signalfd, so that none of them interrupts the server midway.
constexpr kernel_signal_set server_signals = signal_bit(SIGCHLD) | signal_bit(SIGTERM) | signal_bit(SIGINT);

// How long the server waits before accepting again after an accept or a fork
// failed for want of descriptors, memory or processes: 100 ms.
constexpr timespec back_off_time{0, 100L * 1000 * 1000};

struct session {
    long pid = 0;  // 0 marks a free slot
    source_key source{};
};

// A fixed table: the server's memory does not grow with what it serves.
std::array<session, max_sessions> sessions;

[[noreturn]] void end_process() {
    syscall(SYS_exit_group, 0);
    __builtin_unreachable();
}

void close_descriptor(long descriptor) {
    syscall(SYS_close, descriptor);
}

bool listens(int descriptor) {
    int accepting = 0;
    socklen_t length = sizeof accepting;
    return syscall(SYS_getsockopt, descriptor, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &length) == 0 && accepting != 0;
}

std::size_t live_sessions() {
    return static_cast<std::size_t>(std::ranges::count_if(sessions, [](const session& held) { return held.pid != 0; }));
}

std::size_t sessions_from(const source_key& source) {
    return static_cast<std::size_t>(
        std::ranges::count_if(sessions, [&](const session& held) { return held.pid != 0 && held.source == source; }));
}

void remember(long pid, const source_key& source) {
    session& slot = *std::ranges::find(sessions, 0L, &session::pid);
    slot = {pid, source};
}

void reap_ended_sessions() {
    for (;;) {
        const long ended = syscall(SYS_wait4, -1, nullptr, WNOHANG, nullptr);
        if (ended < 0 && errno == EINTR) {
            continue;
        }
        if (ended <= 0) {
            return;  // none has ended since (0), or none is left (ECHILD)
        }
        auto* const slot = std::ranges::find(sessions, ended, &session::pid);
        if (slot != sessions.end()) {
            *slot = {};
        }
    }
}

// Takes every signal waiting on the signalfd; true when one asks to stop.
bool take_signals(int signals) {
    bool stop = false;
    std::array<signalfd_siginfo, 8> taken{};
    for (;;) {
        const long got = syscall(SYS_read, signals, taken.data(), sizeof taken);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return stop;  // EAGAIN: all taken
        }
        const auto count = static_cast<std::size_t>(got) / sizeof(signalfd_siginfo);
        stop = stop || std::any_of(taken.begin(), taken.begin() + static_cast<std::ptrdiff_t>(count),
                                   [](const signalfd_siginfo& info) { return info.ssi_signo != SIGCHLD; });
    }
}

int open_signal_descriptor() {
    const kernel_signal_set watched = server_signals;
    syscall(SYS_rt_sigprocmask, SIG_BLOCK, &watched, nullptr, sizeof watched);
    for (;;) {
        const long descriptor = syscall(SYS_signalfd4, -1, &watched, sizeof watched, SFD_NONBLOCK | SFD_CLOEXEC);
        if (descriptor >= 0) {
            return static_cast<int>(descriptor);
        }
        // No descriptor or memory to spare yet.
        timespec pause = back_off_time;  // ppoll writes the time left back into it
        syscall(SYS_ppoll, nullptr, 0, &pause, nullptr, sizeof(kernel_signal_set));
    }
}

// In the new process: the connection becomes standard input and output, the
// server's descriptors go, every signal is unblocked, and the session's time
// starts to run out. SIGALRM's default action ends it.
void become_session(long connection, int signals) {
    const itimerval limit{{0, 0}, {session_seconds, 0}};
    syscall(SYS_setitimer, ITIMER_REAL, &limit, nullptr);
    // First, in case a server started without standard output had its
    // signalfd land there.
    close_descriptor(signals);
    for (const int stream : {STDIN_FILENO, STDOUT_FILENO}) {
        if (connection != stream) {
            syscall(SYS_dup3, connection, stream, 0);
        }
    }
    if (connection > STDOUT_FILENO) {
        close_descriptor(connection);
    }
    const kernel_signal_set none = 0;
    syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, sizeof none);
}

enum class after_accept { carry_on, back_off, in_session };

after_accept accept_one(int signals) {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    const long connection = syscall(SYS_accept4, STDIN_FILENO, &peer, &length, SOCK_CLOEXEC);
    if (connection < 0) {
        // Gone before it was taken, or nothing there: try the next one. Any
        // other failure (no descriptors, no memory) may last: wait first.
        const bool passing = errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED;
        return passing ? after_accept::carry_on : after_accept::back_off;
    }
    const source_key source = source_of(peer);
    if (sessions_from(source) >= max_sessions_per_source) {
        close_descriptor(connection);
        return after_accept::carry_on;
    }
    const long child = syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0);
    if (child == 0) {
        become_session(connection, signals);
        return after_accept::in_session;
    }
    close_descriptor(connection);
    if (child < 0) {
        return after_accept::back_off;
    }
    remember(child, source);
    return after_accept::carry_on;
}

}  // namespace

source_key source_of(const sockaddr_storage& peer) {
    std::array<std::uint8_t, 16> address{};
    if (peer.ss_family == AF_INET) {
        sockaddr_in ipv4{};
        std::memcpy(&ipv4, &peer, sizeof ipv4);
        address[10] = 0xff;
        address[11] = 0xff;
        std::memcpy(&address[12], &ipv4.sin_addr, sizeof ipv4.sin_addr);
    } else if (peer.ss_family == AF_INET6) {
        sockaddr_in6 ipv6{};
        std::memcpy(&ipv6, &peer, sizeof ipv6);
        std::memcpy(address.data(), &ipv6.sin6_addr, address.size());
        constexpr std::array<std::uint8_t, 12> mapped_prefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
        if (!std::equal(mapped_prefix.begin(), mapped_prefix.end(), address.begin())) {
            std::fill(address.begin() + 8, address.end(), 0);
        }
    }
    source_key key;
    std::memcpy(&key.high, address.data(), sizeof key.high);
    std::memcpy(&key.low, address.data() + sizeof key.high, sizeof key.low);
    return key;
}

bool serve_connections() {
    if (!listens(STDIN_FILENO)) {
        return false;
    }
    const long flags = syscall(SYS_fcntl, STDIN_FILENO, F_GETFL);
    syscall(SYS_fcntl, STDIN_FILENO, F_SETFL, flags | O_NONBLOCK);
    const int signals = open_signal_descriptor();

    bool stopping = false;
    bool backing_off = false;
    for (;;) {
        const std::size_t live = live_sessions();
        if (stopping && live == 0) {
            end_process();
        }
        const bool accepting = !stopping && !backing_off && live < max_sessions;
        std::array<pollfd, 2> watched = {{{signals, POLLIN, 0}, {accepting ? STDIN_FILENO : -1, POLLIN, 0}}};
        timespec pause = back_off_time;
        const long ready = syscall(SYS_ppoll, watched.data(), watched.size(), backing_off ? &pause : nullptr, nullptr,
                                   sizeof(kernel_signal_set));
        backing_off = false;
        if (ready < 0) {
            continue;  // EINTR; nothing else can fail with these arguments
        }
        if (watched[0].revents != 0) {
            stopping = take_signals(signals) || stopping;
            reap_ended_sessions();
        }
        if (watched[1].revents != 0) {
            switch (accept_one(signals)) {
            case after_accept::in_session:
                return true;
            case after_accept::back_off:
                backing_off = true;
                break;
            case after_accept::carry_on:
                break;
            }
        }
    }
}
