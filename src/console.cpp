#include "console.hpp"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

// The descriptors are driven through syscall(2) rather than through the C
// library's read, write, lseek and poll wrappers. The program is linked with
// immediate binding, so every library function it names is one more symbol
// lookup before main runs; with one shared entry point a whole run costs fewer
// instructions than starting /bin/true. The calls themselves are the same.
namespace {

long read_call(int descriptor, std::span<char> room) {
    return syscall(SYS_read, descriptor, room.data(), room.size());
}

long write_call(int descriptor, std::string_view text) {
    return syscall(SYS_write, descriptor, text.data(), text.size());
}

// Waits until the descriptor is ready for `event`, however long that takes.
long wait_call(int descriptor, short event) {
    pollfd ready{descriptor, event, 0};
    constexpr std::size_t kernel_signal_set_size = sizeof(unsigned long);
    return syscall(SYS_ppoll, &ready, 1, nullptr, nullptr, kernel_signal_set_size);
}

// A descriptor inherited in non-blocking mode says EAGAIN when it has nothing
// yet; that is a reason to wait, not the end of the conversation.
bool worth_retrying(int descriptor, short event) {
    if (errno == EINTR) {
        return true;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
        return false;
    }
    while (wait_call(descriptor, event) < 0) {
        if (errno != EINTR) {
            return false;
        }
    }
    return true;
}

// Set when reading standard input failed because it is a socket with no
// connection, as a listening socket is.
bool input_not_connected = false;

}  // namespace

void ignore_stream_signals() {
    // Cannot fail for these signals; the previous dispositions are of no
    // interest. Job-control stops at a terminal keep their default on purpose.
    for (const int raised_by_a_stream : {SIGPIPE, SIGXFSZ, SIGIO}) {
        static_cast<void>(std::signal(raised_by_a_stream, SIG_IGN));
    }
}

void write_text(std::string_view text) {
    while (!text.empty()) {
        const long written = write_call(STDOUT_FILENO, text);
        if (written > 0) {
            text.remove_prefix(static_cast<std::size_t>(written));
        } else if (written == 0 || !worth_retrying(STDOUT_FILENO, POLLOUT)) {
            return;
        }
    }
}

std::size_t read_input(std::span<char> room) {
    for (;;) {
        const long got = read_call(STDIN_FILENO, room);
        if (got >= 0) {
            return static_cast<std::size_t>(got);
        }
        if (errno == ENOTCONN) {
            input_not_connected = true;
            return 0;
        }
        if (!worth_retrying(STDIN_FILENO, POLLIN)) {
            return 0;
        }
    }
}

bool input_was_not_connected() {
    return input_not_connected;
}

void unread_input(std::size_t count) {
    if (count > 0) {
        // Fails harmlessly (ESPIPE) on terminals and pipes.
        syscall(SYS_lseek, STDIN_FILENO, -static_cast<long>(count), SEEK_CUR);
    }
}
