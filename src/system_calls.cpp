/*
 * Holds the kernel calls that need a structure built or a result converted first.
 */
#include "system_calls.hpp"

#include <poll.h>
#include <sys/uio.h>

#include <ctime>

namespace kernel {

// Returns 1 when ready and 0 on timeout; the kernel may overwrite `limit` with the time left.
long wait_for(int descriptor, short event, timespec* limit) {
    pollfd ready{descriptor, event, 0};
    return syscall(SYS_ppoll, &ready, 1, limit, nullptr, sizeof(signal_set));
}

long poll_all(std::span<pollfd> probes, timespec* limit) {
    return syscall(SYS_ppoll, probes.data(), probes.size(), limit, nullptr, sizeof(signal_set));
}

long send_pieces(int descriptor, std::span<iovec> pieces) {
    msghdr message{};
    message.msg_iov = pieces.data();
    message.msg_iovlen = pieces.size();
    // May send only part of the pieces, and fails with EAGAIN rather than block.
    return syscall(SYS_sendmsg, descriptor, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
}

long write_pieces(int descriptor, std::span<iovec> pieces) {
    return syscall(SYS_writev, descriptor, pieces.data(), pieces.size());
}

std::int64_t monotonic_ms() {
    timespec now{};
    syscall(SYS_clock_gettime, CLOCK_MONOTONIC, &now);
    // Rounds down: 5 s and 1999999 ns give 5001.
    return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

}  // namespace kernel
