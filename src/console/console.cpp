#include "console.hpp"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <span>

#include "flag_art.hpp"
#include "read_selection.hpp"

namespace {

// The kernel's calls, made through the one entry point syscall(2) rather
// than through the C library's wrapper of each name: the program is linked
// with immediate binding, so every library function it names costs a
// symbol lookup before main runs, and this program starts in fewer
// instructions than /bin/true does.
long read_input_block(std::span<char> room) {
    return syscall(SYS_read, STDIN_FILENO, room.data(), room.size());
}

long write_output(std::string_view text) {
    return syscall(SYS_write, STDOUT_FILENO, text.data(), text.size());
}

// Waits, however long it takes, for `descriptor` to be ready for `event`.
long wait_until_ready(int descriptor, short event) {
    pollfd ready{descriptor, event, 0};
    constexpr std::size_t kernel_signal_set_size = 8;
    return syscall(SYS_ppoll, &ready, 1, nullptr, nullptr, kernel_signal_set_size);
}

// The block size cat uses: a long run of blanks or zeros is read in few calls.
constexpr std::size_t input_block_size = std::size_t{128} * 1024;

// The block is kept in static storage rather than in a stack frame, so that
// the program runs under a stack limit as small as the one cat needs, whatever
// the size of its environment. Its pages are only touched as far as input
// fills them.
std::array<char, input_block_size> input_block;

// A descriptor inherited in non-blocking mode says EAGAIN when it has nothing
// yet; that is a reason to wait, not the end of the conversation.
bool worth_retrying(int descriptor, short event) {
    if (errno == EINTR) {
        return true;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
        return false;
    }
    while (wait_until_ready(descriptor, event) < 0) {
        if (errno != EINTR) {
            return false;
        }
    }
    return true;
}

// Reads the next block of standard input into `room` and returns its length:
// 0 at end of input, and also when the input cannot be read at all.
std::size_t read_input(std::span<char> room) {
    for (;;) {
        const long got = read_input_block(room);
        if (got >= 0) {
            return static_cast<std::size_t>(got);
        }
        if (!worth_retrying(STDIN_FILENO, POLLIN)) {
            return 0;
        }
    }
}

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
        const long written = write_output(text);
        if (written > 0) {
            text.remove_prefix(static_cast<std::size_t>(written));
        } else if (written == 0 || !worth_retrying(STDOUT_FILENO, POLLOUT)) {
            return;
        }
    }
}

void print_flag(int menu_number) {
    write_text(flag_picture(menu_number));
}

std::optional<std::int32_t> read_selection_from_input() {
    const selection_read found = read_selection(input_block, read_input);
    const std::size_t fetched_ahead = found.fetched - found.consumed;
    if (fetched_ahead > 0) {
        // Fails harmlessly (ESPIPE) on terminals and pipes.
        syscall(SYS_lseek, STDIN_FILENO, -static_cast<long>(fetched_ahead), SEEK_CUR);
    }
    return found.selection;
}
