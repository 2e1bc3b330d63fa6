#pragma once

// The program's one door to the kernel. Every call goes through syscall(2)
// rather than through the C library's wrapper of the same name: the program
// is linked with immediate binding, so each library function it names costs a
// symbol lookup before main runs, on every run. With this one shared entry
// point a console run costs fewer instructions than starting /bin/true, and
// serving adds nothing to it. The calls themselves are the kernel's own;
// each returns what syscall(2) returns (-1 with errno set on failure).

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <csignal>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

struct iovec;
struct pollfd;
struct rlimit;
struct stat;
struct timespec;

namespace kernel {

// The kernel's own signal set, as rt_sigprocmask and signalfd4 take it: one
// bit per signal, signal n at bit n - 1. (The C library's sigset_t is larger.)
using signal_set = std::uint64_t;

constexpr signal_set signal_bit(int signal_number) {
    return signal_set{1} << static_cast<unsigned>(signal_number - 1);
}

inline long read(int descriptor, std::span<char> room) {
    return syscall(SYS_read, descriptor, room.data(), room.size());
}

inline long write(int descriptor, std::string_view text) {
    return syscall(SYS_write, descriptor, text.data(), text.size());
}

inline long close(long descriptor) {
    return syscall(SYS_close, descriptor);
}

inline long seek(int descriptor, long offset, int whence) {
    return syscall(SYS_lseek, descriptor, offset, whence);
}

inline long open(const char* path, int flags) {
    return syscall(SYS_openat, AT_FDCWD, path, flags, 0);
}

inline long descriptor_flags(int descriptor) {
    return syscall(SYS_fcntl, descriptor, F_GETFD);
}

inline long status_flags(int descriptor) {
    return syscall(SYS_fcntl, descriptor, F_GETFL);
}

inline long set_status_flags(int descriptor, long flags) {
    return syscall(SYS_fcntl, descriptor, F_SETFL, flags);
}

inline long file_status(int descriptor, struct stat* status) {
    return syscall(SYS_fstat, descriptor, status);
}

// Waits for one descriptor; `limit` null waits however long it takes.
long wait_for(int descriptor, short event, timespec* limit);

// Polls every descriptor of `probes` at once.
long poll_all(std::span<pollfd> probes, timespec* limit);

// Waits up to `limit` for one of `signals`, which must be blocked; returns
// its number, or -1 (EAGAIN) when none came.
inline long wait_for_signal(signal_set signals, timespec* limit) {
    return syscall(SYS_rt_sigtimedwait, &signals, nullptr, limit, sizeof signals);
}

inline long socket_option(int descriptor, int level, int name, void* value, unsigned* length) {
    return syscall(SYS_getsockopt, descriptor, level, name, value, length);
}

inline long socket_name(int descriptor, sockaddr* address, unsigned* length) {
    return syscall(SYS_getsockname, descriptor, address, length);
}

inline long set_descriptor_flags(int descriptor, long flags) {
    return syscall(SYS_fcntl, descriptor, F_SETFD, flags);
}

inline long open_socket(int family, int type) {
    return syscall(SYS_socket, family, type, 0);
}

inline long set_socket_option(int descriptor, int level, int name, int value) {
    return syscall(SYS_setsockopt, descriptor, level, name, &value, sizeof value);
}

inline long bind(int descriptor, const sockaddr* address, unsigned length) {
    return syscall(SYS_bind, descriptor, address, length);
}

inline long listen(int descriptor, int backlog) {
    return syscall(SYS_listen, descriptor, backlog);
}

inline long process_id() {
    return syscall(SYS_getpid);
}

inline long duplicate_onto(long descriptor, int target) {
    return syscall(SYS_dup3, descriptor, target, 0);
}

inline long accept(int listener, sockaddr* peer, unsigned* length, int flags) {
    return syscall(SYS_accept4, listener, peer, length, flags);
}

inline long receive(int descriptor, std::span<char> room) {
    return syscall(SYS_recvfrom, descriptor, room.data(), room.size(), MSG_DONTWAIT, nullptr, nullptr);
}

// Sends the pieces of `pieces` in one call, never raising SIGPIPE.
long send_pieces(int descriptor, std::span<iovec> pieces);

long write_pieces(int descriptor, std::span<iovec> pieces);

inline long shut_down_sending(int descriptor) {
    return syscall(SYS_shutdown, descriptor, SHUT_WR);
}

inline long epoll_create() {
    return syscall(SYS_epoll_create1, EPOLL_CLOEXEC);
}

inline long epoll_control(int epoll, int operation, int descriptor, epoll_event* event) {
    return syscall(SYS_epoll_ctl, epoll, operation, descriptor, event);
}

inline long epoll_wait(int epoll, std::span<epoll_event> events, int timeout_ms) {
    return syscall(SYS_epoll_pwait, epoll, events.data(), events.size(), timeout_ms, nullptr, sizeof(signal_set));
}

inline long block_signals(signal_set signals) {
    return syscall(SYS_rt_sigprocmask, SIG_BLOCK, &signals, nullptr, sizeof signals);
}

inline long signal_descriptor(signal_set signals, int flags) {
    return syscall(SYS_signalfd4, -1, &signals, sizeof signals, flags);
}

inline long set_interval_timer(int which, const itimerval* value) {
    return syscall(SYS_setitimer, which, value, nullptr);
}

// The calling process's limit on `resource`: sets `wanted` unless null, and
// reports the limit in force before into `old` unless null.
inline long process_limit(int resource, const rlimit* wanted, rlimit* old) {
    return syscall(SYS_prlimit64, 0, resource, wanted, old);
}

inline void* map_memory(std::size_t bytes) {
    const long address = syscall(SYS_mmap, nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // The kernel returns the address as a number.
    return reinterpret_cast<void*>(address);  // NOLINT(performance-no-int-to-ptr)
}

inline long random_bytes(void* buffer, std::size_t length) {
    return syscall(SYS_getrandom, buffer, length, GRND_NONBLOCK);
}

// Milliseconds on the monotonic clock, which no one can set.
std::int64_t monotonic_ms();

[[noreturn]] inline void exit_process(int status) {
    syscall(SYS_exit_group, status);
    __builtin_unreachable();
}

}  // namespace kernel
