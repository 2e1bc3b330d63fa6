#include "server_log.hpp"

#include <poll.h>
#include <sys/stat.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <ctime>
#include <span>
#include <utility>

#include "system_calls.hpp"
#include "text.hpp"

namespace {

// What each kind of line is: its priority and, for a bounded kind, what a
// count of its events held back stands for ("N more NOUNs REST").
struct kind_rules {
    std::string_view priority;
    std::string_view held_noun;  // empty for a kind that is not bounded
    std::string_view held_rest;
};

constexpr std::array<kind_rules, 12> rules = {{
    {"<6>", {}, {}},
    {"<6>", {}, {}},
    {"<6>", {}, {}},
    {"<5>", "connection", " closed at the per-source limit"},
    {"<5>", "connection", " closed to make room"},
    {"<4>", "wait", " to accept for want of descriptors or memory"},
    {"<4>", "wait", " for the descriptor limit to leave a connection slot"},
    {"<4>", "connection", " closed at once for want of a descriptor"},
    {"<4>", "connection", " closed at once from outside the trusted balancers"},
    {"<4>", "connection", " closed for a PROXY header refused"},
    {"<4>", "failed accept", " on a listening socket"},
    {"<5>", "connection", " closed at once with its PROXY header incomplete and every slot held"},
}};
static_assert(rules.size() == static_cast<std::size_t>(log_kind::header_pending) + 1);

constexpr std::int64_t line_interval_ms = 1000;

struct kind_state {
    std::int64_t last_line_ms = -line_interval_ms;
    std::uint64_t held = 0;  // events since the last line, not yet told
};
std::array<kind_state, rules.size()> kinds;

// How a line reaches standard error without waiting.
enum class error_stream : std::uint8_t {
    plain,   // a file, or a descriptor of the server's own in non-blocking mode
    socket,  // sent without waiting
    polled,  // shared and blocking: written only when it has room for a whole line
};
error_stream stream = error_stream::plain;
bool to_the_journal = false;  // lines begin with their priority

// One line being put together as pieces written in one call: texts are
// pointed at, and numbers and networks are spelt into the line's own room.
// (Nothing is copied, so the program needs no library copying function.)
struct line {
    std::array<iovec, 24> pieces;
    std::size_t count = 0;
    std::array<char, 192> room;
    std::size_t room_used = 0;
};

void append(line& to, std::string_view text) {
    if (to.count < to.pieces.size() && !text.empty()) {
        to.pieces[to.count++] = {const_cast<char*>(text.data()), text.size()};
    }
}

// The room left for spelling, at least `most` bytes, or an empty one.
std::span<char> spelling_room(line& to, std::size_t most) {
    if (to.room.size() - to.room_used < most) {
        return {};
    }
    return {to.room.data() + to.room_used, most};
}

void append_spelt(line& to, std::size_t length) {
    append(to, std::string_view(to.room.data() + to.room_used, length));
    to.room_used += length;
}

std::size_t spell_number(std::span<char> room, std::uint64_t number, unsigned base = 10) {
    constexpr std::string_view digits = "0123456789abcdef";
    std::size_t length = 1;
    for (std::uint64_t rest = number / base; rest != 0; rest /= base) {
        ++length;
    }
    for (std::size_t position = length; position-- > 0; number /= base) {
        room[position] = digits[number % base];
    }
    return length;
}

// An IPv6 address in the usual short form: lower-case hexadecimal without
// leading zeros, the longest run of two or more zero groups (the first of
// equals) written as "::".
std::size_t spell_ipv6(std::span<char> room, const ip_address& address) {
    std::array<std::uint32_t, 8> groups{};
    for (std::size_t group = 0; group < groups.size(); ++group) {
        groups[group] = (std::uint32_t{address[group * 2]} << 8U) | address[group * 2 + 1];
    }
    std::size_t run_start = groups.size();
    std::size_t run_length = 1;
    for (std::size_t start = 0; start < groups.size();) {
        std::size_t end = start;
        while (end < groups.size() && groups[end] == 0) {
            ++end;
        }
        if (end - start > run_length) {
            run_start = start;
            run_length = end - start;
        }
        start = end + 1;
    }
    std::size_t length = 0;
    for (std::size_t group = 0; group < groups.size(); ++group) {
        if (group == run_start) {
            room[length++] = ':';
            room[length++] = ':';
            group += run_length - 1;
            continue;
        }
        if (group > 0 && group != run_start + run_length) {
            room[length++] = ':';
        }
        length += spell_number(room.subspan(length), groups[group], 16);
    }
    return length;
}

std::size_t spell_network(std::span<char> room, const network& named) {
    std::size_t length = 0;
    const auto put = [&](std::string_view text) {
        for (const char byte : text) {
            room[length++] = byte;
        }
    };
    std::uint8_t prefix = named.prefix;
    if (is_ipv4(named.address) && prefix >= ipv4_prefix_offset) {
        for (std::size_t byte = 12; byte < 16; ++byte) {
            length += spell_number(room.subspan(length), named.address[byte]);
            put(byte < 15 ? "." : "");
        }
        prefix = static_cast<std::uint8_t>(prefix - ipv4_prefix_offset);
        if (prefix == 32) {
            return length;
        }
    } else {
        length += spell_ipv6(room.subspan(length), named.address);
    }
    put("/");
    return length + spell_number(room.subspan(length), prefix);
}

void append_piece(line& to, const log_piece& piece) {
    constexpr std::size_t longest_number = 20;
    constexpr std::size_t longest_network = 48;  // 39 for the address, 4 for its prefix
    switch (piece.is) {
    case log_piece::form::text:
        append(to, piece.text);
        break;
    case log_piece::form::number:
        if (const std::span<char> room = spelling_room(to, longest_number); !room.empty()) {
            append_spelt(to, spell_number(room, piece.number));
        }
        break;
    case log_piece::form::network:
        if (const std::span<char> room = spelling_room(to, longest_network); !room.empty()) {
            append_spelt(to, spell_network(room, piece.named));
        }
        break;
    }
}

// Writes the line whole or not at all, never waiting; true when written.
bool write_line(line& finished) {
    append(finished, "\n");
    const std::span<iovec> pieces(finished.pieces.data(), finished.count);
    switch (stream) {
    case error_stream::socket:
        return kernel::send_pieces(STDERR_FILENO, pieces) > 0;
    case error_stream::polled: {
        // With room for one more buffer, a pipe takes a line shorter than
        // PIPE_BUF whole, at once.
        timespec no_wait{};
        pollfd ready{STDERR_FILENO, POLLOUT, 0};
        if (kernel::poll_all(std::span(&ready, 1), &no_wait) != 1 || (ready.revents & POLLOUT) == 0) {
            return false;
        }
        return kernel::write_pieces(STDERR_FILENO, pieces) > 0;
    }
    case error_stream::plain:
        break;
    }
    return kernel::write_pieces(STDERR_FILENO, pieces) > 0;
}

const kind_rules& rules_of(log_kind kind) {
    return rules[static_cast<std::size_t>(kind)];
}

kind_state& state_of(log_kind kind) {
    return kinds[static_cast<std::size_t>(kind)];
}

void append_held_count(line& to, log_kind kind, std::uint64_t held) {
    append_piece(to, held);
    append(to, " more ");
    append(to, rules_of(kind).held_noun);
    append(to, held == 1 ? "" : "s");
    append(to, rules_of(kind).held_rest);
    append(to, " since the last such line");
}

// Whether standard error, of `status`, is the journal, as systemd says by
// naming its device and inode in JOURNAL_STREAM ("DEVICE:INODE").
bool is_the_journal(char** environment, const struct stat& status) {
    const std::string_view named = variable(environment, "JOURNAL_STREAM");
    const std::size_t colon = position_of(named, ':');
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    return read_decimal(first_part(named, colon), ~std::uint64_t{0}, device) &&
           read_decimal(rest_after(named, colon + 1), ~std::uint64_t{0}, inode) && status.st_dev == device &&
           status.st_ino == inode;
}

}  // namespace

void open_server_log(char** environment) {
    struct stat status {};
    if (kernel::file_status(STDERR_FILENO, &status) != 0) {
        return;
    }
    to_the_journal = is_the_journal(environment, status);
    if (S_ISSOCK(status.st_mode)) {
        stream = error_stream::socket;
    } else if (S_ISFIFO(status.st_mode) || S_ISCHR(status.st_mode)) {
        // A pipe or a terminal of the server's own, non-blocking, without
        // changing the one the launcher shares with others. Where it may not
        // be had (another user's pipe), each line waits for room instead.
        const long own = kernel::open("/proc/self/fd/2", O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (own >= 0 && kernel::duplicate_onto(own, STDERR_FILENO) >= 0) {
            stream = error_stream::plain;
        } else {
            stream = error_stream::polled;
        }
        if (own >= 0) {
            kernel::close(own);
        }
    }
}

void log_line(log_kind kind, std::int64_t now_ms, std::initializer_list<log_piece> pieces) {
    const bool bounded = !rules_of(kind).held_noun.empty();
    kind_state& state = state_of(kind);
    if (bounded && now_ms - state.last_line_ms < line_interval_ms) {
        ++state.held;
        return;
    }
    line made;
    append(made, to_the_journal ? rules_of(kind).priority : std::string_view());
    for (const log_piece& piece : pieces) {
        append_piece(made, piece);
    }
    const std::uint64_t told = bounded ? 1 + std::exchange(state.held, 0) : 0;
    if (told > 1) {
        append(made, " (and ");
        append_held_count(made, kind, told - 1);
        append(made, ")");
    }
    if (bounded) {
        state.last_line_ms = now_ms;
    }
    if (!write_line(made)) {
        state.held += told;
    }
}

void write_held_counts(std::int64_t now_ms) {
    for (std::size_t index = 0; index < kinds.size(); ++index) {
        kind_state& state = kinds[index];
        if (state.held == 0 || now_ms - state.last_line_ms < line_interval_ms) {
            continue;
        }
        const auto kind = static_cast<log_kind>(index);
        line made;
        append(made, to_the_journal ? rules_of(kind).priority : std::string_view());
        const std::uint64_t told = std::exchange(state.held, 0);
        append_held_count(made, kind, told);
        state.last_line_ms = now_ms;
        if (!write_line(made)) {
            state.held += told;
        }
    }
}

std::int64_t held_counts_due_ms() {
    std::int64_t due = -1;
    for (const kind_state& state : kinds) {
        if (state.held > 0 && (due < 0 || state.last_line_ms + line_interval_ms < due)) {
            due = state.last_line_ms + line_interval_ms;
        }
    }
    return due;
}
