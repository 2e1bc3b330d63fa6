#include "server_log.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <utility>

namespace {

// What each kind of line is: its priority and, for a bounded kind, what a
// count of its events held back stands for ("N more NOUNs REST").
struct kind_rules {
    const char* priority;
    const char* held_noun;  // null for a kind that is not bounded
    const char* held_rest;
};

constexpr std::array<kind_rules, log_kinds> rules = {{
    {"<6>", nullptr, nullptr},  // started
    {"<6>", nullptr, nullptr},  // stopping
    {"<6>", nullptr, nullptr},  // stopped
    {"<4>", nullptr, nullptr},  // small_table
    {"<5>", "connection", " closed at the per-source limit"},
    {"<5>", "connection", " closed to make room"},
    {"<4>", "wait", " to accept for want of descriptors"},
    {"<4>", "wait", " for the descriptor limit to leave a connection slot"},
    {"<4>", "connection", " closed at once for want of a descriptor"},
    {"<4>", "connection", " closed at once from outside the trusted balancers"},
    {"<4>", "connection", " closed for a PROXY header refused"},
    {"<4>", "failure", " to accept on or watch a listening socket"},
    {"<5>", "connection", " closed at once with its PROXY header incomplete and every slot held"},
    {"<4>", "connection", " closed at once that the system would not watch"},
    {"<5>", "signal", " taken that changed nothing"},
    {"<4>", nullptr, nullptr},  // waiting_for_descriptors
}};
static_assert(std::ranges::none_of(rules, [](const kind_rules& kind) { return kind.priority == nullptr; }));

constexpr std::int64_t line_interval_ms = 1000;

// Room for the longest line, with its count held back: the first names
// every listener. A line up to PIPE_BUF goes into a pipe whole.
using line = std::array<char, 4096>;

const kind_rules& rules_of(log_kind kind) {
    return rules[static_cast<std::size_t>(kind)];
}

// Writes the line whole or not at all, never waiting; true when written.
bool write_line(const server_log& log, std::string_view text) {
    switch (log.stream) {
    case server_log::stream_kind::socket:
        return send(STDERR_FILENO, text.data(), text.size(), MSG_DONTWAIT | MSG_NOSIGNAL) > 0;
    case server_log::stream_kind::polled: {
        // With room for one more buffer, a pipe takes a line shorter than
        // PIPE_BUF whole, at once.
        pollfd ready{STDERR_FILENO, POLLOUT, 0};
        if (poll(&ready, 1, 0) != 1 || (ready.revents & POLLOUT) == 0) {
            return false;
        }
        break;
    }
    case server_log::stream_kind::limited_file: {
        // The file would take the part of the line that fits.
        const off_t end = lseek(STDERR_FILENO, 0, log.appending ? SEEK_END : SEEK_CUR);
        if (end < 0 || static_cast<std::uint64_t>(end) + text.size() > log.file_size_limit) {
            return false;
        }
        break;
    }
    case server_log::stream_kind::plain:
        break;
    }
    return write(STDERR_FILENO, text.data(), text.size()) > 0;
}

// Appends to `made` after its first `length` bytes, as vsnprintf does, and
// returns the new length, never beyond the room (less its newline).
std::size_t append_list(line& made, std::size_t length, const char* format, std::va_list arguments) {
    const int added = std::vsnprintf(made.data() + length, made.size() - 1 - length, format, arguments);
    return std::min(length + static_cast<std::size_t>(std::max(added, 0)), made.size() - 2);
}

[[gnu::format(printf, 3, 4)]] std::size_t append(line& made, std::size_t length, const char* format, ...) {
    std::va_list arguments;
    va_start(arguments, format);
    length = append_list(made, length, format, arguments);
    va_end(arguments);
    return length;
}

std::size_t append_held_count(line& made, std::size_t length, log_kind kind, std::uint64_t held) {
    return append(made, length, "%" PRIu64 " more %s%s%s since the last such line", held, rules_of(kind).held_noun,
                  held == 1 ? "" : "s", rules_of(kind).held_rest);
}

// Ends the line and writes it; the events it tells are held back again when
// it cannot go.
void finish(server_log& log, log_kind kind, line& made, std::size_t length, std::uint64_t told) {
    made[length] = '\n';
    if (!write_line(log, std::string_view(made.data(), length + 1))) {
        log.kinds[static_cast<std::size_t>(kind)].held += told;
        log.lines_held_back += told;
    }
}

// Whether standard error, of `status`, is the journal, as systemd says by
// naming its device and inode in JOURNAL_STREAM ("DEVICE:INODE").
bool is_the_journal(const struct stat& status) {
    const char* const named = std::getenv("JOURNAL_STREAM");
    const std::string_view text = named == nullptr ? std::string_view() : named;
    const char* const end = text.data() + text.size();
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    const auto [colon, device_failure] = std::from_chars(text.data(), end, device);
    if (device_failure != std::errc() || colon == end || *colon != ':') {
        return false;
    }
    const auto [after, inode_failure] = std::from_chars(colon + 1, end, inode);
    return inode_failure == std::errc() && after == end && status.st_dev == device && status.st_ino == inode;
}

}  // namespace

void open_server_log(server_log& log) {
    struct stat status {};
    if (fstat(STDERR_FILENO, &status) != 0) {
        return;
    }
    log.to_the_journal = is_the_journal(status);
    rlimit file_size{};
    if (S_ISREG(status.st_mode) && getrlimit(RLIMIT_FSIZE, &file_size) == 0 && file_size.rlim_cur != RLIM_INFINITY) {
        log.stream = server_log::stream_kind::limited_file;
        log.file_size_limit = file_size.rlim_cur;
        log.appending = (fcntl(STDERR_FILENO, F_GETFL) & O_APPEND) != 0;
    } else if (S_ISSOCK(status.st_mode)) {
        log.stream = server_log::stream_kind::socket;
    } else if (S_ISFIFO(status.st_mode) || S_ISCHR(status.st_mode)) {
        // A pipe or a terminal of the server's own, non-blocking, without
        // changing the one the launcher shares with others. Where it may not
        // be had (another user's pipe), each line waits for room instead.
        const int own = open("/proc/self/fd/2", O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        const bool made_own = own >= 0 && dup3(own, STDERR_FILENO, 0) >= 0;
        log.stream = made_own ? server_log::stream_kind::plain : server_log::stream_kind::polled;
        if (own >= 0) {
            close(own);
        }
    }
}

void log_line(server_log& log, log_kind kind, std::int64_t now_ms, const char* format, ...) {
    const bool bounded = rules_of(kind).held_noun != nullptr;
    server_log::kind_state& state = log.kinds[static_cast<std::size_t>(kind)];
    if (bounded && now_ms - state.last_line_ms < line_interval_ms) {
        ++state.held;
        ++log.lines_held_back;
        return;
    }
    line made{};
    std::size_t length = append(made, 0, "%s", log.to_the_journal ? rules_of(kind).priority : "");
    std::va_list arguments;
    va_start(arguments, format);
    length = append_list(made, length, format, arguments);
    va_end(arguments);
    const std::uint64_t told = bounded ? 1 + std::exchange(state.held, 0) : 0;
    if (told > 1) {
        length = append(made, length, " (and ");
        length = append_held_count(made, length, kind, told - 1);
        length = append(made, length, ")");
    }
    if (bounded) {
        state.last_line_ms = now_ms;
    }
    finish(log, kind, made, length, told);
}

void write_held_counts(server_log& log, std::int64_t now_ms) {
    for (std::size_t index = 0; index < log.kinds.size(); ++index) {
        server_log::kind_state& state = log.kinds[index];
        if (state.held == 0 || now_ms - state.last_line_ms < line_interval_ms) {
            continue;
        }
        const auto kind = static_cast<log_kind>(index);
        line made{};
        std::size_t length = append(made, 0, "%s", log.to_the_journal ? rules_of(kind).priority : "");
        const std::uint64_t told = std::exchange(state.held, 0);
        length = append_held_count(made, length, kind, told);
        state.last_line_ms = now_ms;
        finish(log, kind, made, length, told);
    }
}

std::int64_t held_counts_due_ms(const server_log& log) {
    std::int64_t due = -1;
    for (const server_log::kind_state& state : log.kinds) {
        if (state.held > 0 && (due < 0 || state.last_line_ms + line_interval_ms < due)) {
            due = state.last_line_ms + line_interval_ms;
        }
    }
    return due;
}
