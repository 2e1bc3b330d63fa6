#include "server_log.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <string_view>

#include "system_calls.hpp"

namespace {

enum class bounded : std::uint8_t {
    source_limit,
    made_room,
    back_off,
    no_slot,
    no_descriptor,
    untrusted,
    header_refused
};
constexpr std::size_t bounded_kinds = 7;

// What a count held back stands for, in the line that tells it.
constexpr std::array<std::string_view, bounded_kinds> held_back_meaning = {
    " more connections closed at the per-source limit",
    " more connections closed to make room",
    " more waits to accept for want of descriptors or memory",
    " more waits for the descriptor limit to leave a connection slot",
    " more connections closed at once for want of a descriptor",
    " more connections closed at once from outside the trusted balancers",
    " more connections closed for their PROXY header",
};
constexpr std::array<char, bounded_kinds> priority_of = {'5', '5', '4', '4', '4', '4', '4'};

constexpr std::int64_t line_interval_ms = 1000;

struct kind_state {
    std::int64_t last_line_ms = -line_interval_ms;
    std::uint64_t held = 0;
};
std::array<kind_state, bounded_kinds> kinds;

enum class stream_kind : std::uint8_t { plain, socket };
stream_kind error_stream = stream_kind::plain;
int clients_family = AF_INET6;

// One line being put together as pieces written in one call: fixed texts are
// pointed at, and numbers and addresses are spelt into the line's own room.
// (Nothing is copied, so the program needs no library copying function.)
struct line {
    std::array<iovec, 24> pieces;
    std::size_t count = 0;
    std::array<char, 128> room;
    std::size_t room_used = 0;
};

void append(line& to, std::string_view text) {
    if (to.count < to.pieces.size() && !text.empty()) {
        to.pieces[to.count++] = {const_cast<char*>(text.data()), text.size()};
    }
}

// Spells something of at most `most` bytes into the line's room with `spell`,
// which returns the bytes it wrote.
template <typename speller>
void append_spelt(line& to, std::size_t most, speller spell) {
    if (to.room.size() - to.room_used < most) {
        return;
    }
    char* const start = to.room.data() + to.room_used;
    const std::size_t length = spell(std::span<char>(start, most));
    to.room_used += length;
    append(to, std::string_view(start, length));
}

std::size_t spell_number(std::span<char> room, std::uint64_t number) {
    std::size_t length = 1;
    for (std::uint64_t rest = number / 10; rest != 0; rest /= 10) {
        ++length;
    }
    for (std::size_t at = length; at-- > 0; number /= 10) {
        room[at] = static_cast<char>('0' + number % 10);
    }
    return length;
}

void append_number(line& to, std::uint64_t number) {
    append_spelt(to, 20, [number](std::span<char> room) { return spell_number(room, number); });
}

void append_source(line& to, const source_key& source) {
    append_spelt(to, source_name_length,
                 [&](std::span<char> room) { return name_source(source, clients_family, room); });
}

constexpr std::array<std::string_view, 8> priority_prefixes = {"<0>", "<1>", "<2>", "<3>", "<4>", "<5>", "<6>", "<7>"};

line started(char priority) {
    line made;
    append(made, priority_prefixes[static_cast<std::size_t>(priority - '0')]);
    return made;
}

void write_line(line& finished) {
    append(finished, "\n");
    const std::span<iovec> pieces(finished.pieces.data(), finished.count);
    if (error_stream == stream_kind::socket) {
        kernel::send_pieces(STDERR_FILENO, pieces);
    } else {
        kernel::write_pieces(STDERR_FILENO, pieces);
    }
}

// A bounded line begun with its kind's priority.
line started(bounded kind) {
    return started(priority_of[static_cast<std::size_t>(kind)]);
}

// Whether a line of `kind` may be written now; if not, the event is held back
// and counted.
bool may_write(bounded kind, std::int64_t now_ms) {
    kind_state& state = kinds[static_cast<std::size_t>(kind)];
    if (now_ms - state.last_line_ms < line_interval_ms) {
        ++state.held;
        return false;
    }
    state.last_line_ms = now_ms;
    return true;
}

// Ends a bounded line with the count held back since the last of its kind.
void finish_bounded(line& made, bounded kind) {
    kind_state& state = kinds[static_cast<std::size_t>(kind)];
    if (state.held > 0) {
        append(made, " (and ");
        append_number(made, state.held);
        append(made, held_back_meaning[static_cast<std::size_t>(kind)]);
        append(made, " since the last such line)");
        state.held = 0;
    }
    write_line(made);
}

void append_error_name(line& to, int error_number) {
    switch (error_number) {
    case EMFILE:
        append(to, "EMFILE, the descriptor limit");
        break;
    case ENFILE:
        append(to, "ENFILE, the system's descriptor limit");
        break;
    case ENOMEM:
        append(to, "ENOMEM, no memory");
        break;
    case ENOBUFS:
        append(to, "ENOBUFS, no buffer space");
        break;
    case EPERM:
        append(to, "EPERM, refused by a firewall rule");
        break;
    default:
        append(to, "error ");
        append_number(to, static_cast<std::uint64_t>(error_number));
        break;
    }
}

std::size_t spell_hex_group(std::span<char> room, std::uint32_t group) {
    constexpr std::string_view hex = "0123456789abcdef";
    std::size_t length = 1;
    for (std::uint32_t rest = group >> 4U; rest != 0; rest >>= 4U) {
        ++length;
    }
    for (std::size_t at = length; at-- > 0; group >>= 4U) {
        room[at] = hex[group & 0xfU];
    }
    return length;
}

}  // namespace

std::size_t name_source(const source_key& source, int listener_family, std::span<char> room) {
    std::size_t length = 0;
    const auto put = [&](std::string_view text) {
        for (const char byte : text) {
            room[length++] = byte;
        }
    };
    const std::array<std::uint8_t, 16> address = address_bytes(source);
    if (listener_family == AF_UNIX) {
        put("local clients");
    } else if (is_ipv4(source)) {
        for (std::size_t at = 12; at < 16; ++at) {
            length += spell_number(room.subspan(length), address[at]);
            put(at < 15 ? "." : "");
        }
    } else {
        // The /64 in the usual short form: lower-case hexadecimal without
        // leading zeros, the longest run of two or more zero groups (the
        // first of equals) written as "::".
        std::array<std::uint32_t, 8> groups{};
        for (std::size_t group = 0; group < groups.size(); ++group) {
            groups[group] = (std::uint32_t{address[group * 2]} << 8U) | address[group * 2 + 1];
        }
        std::size_t run_start = groups.size();
        std::size_t run_length = 1;
        for (std::size_t start = 0; start < groups.size(); ++start) {
            std::size_t end = start;
            while (end < groups.size() && groups[end] == 0) {
                ++end;
            }
            if (end - start > run_length) {
                run_start = start;
                run_length = end - start;
            }
            start = std::max(start, end);
        }
        for (std::size_t group = 0; group < groups.size(); ++group) {
            if (group == run_start) {
                put("::");
                group += run_length - 1;
                continue;
            }
            put(group > 0 && group != run_start + run_length ? ":" : "");
            length += spell_hex_group(room.subspan(length), groups[group]);
        }
        put("/64");
    }
    return length;
}

void open_server_log(int listener_family) {
    clients_family = listener_family;
    struct stat status {};
    if (kernel::file_status(STDERR_FILENO, &status) != 0) {
        return;
    }
    if (S_ISSOCK(status.st_mode)) {
        error_stream = stream_kind::socket;
    } else if (S_ISFIFO(status.st_mode) || S_ISCHR(status.st_mode)) {
        // A pipe or a terminal of our own, non-blocking, without changing the
        // one the launcher shares with others: a full pipe or a stopped
        // terminal then loses log lines instead of stopping the server.
        const long own = kernel::open("/proc/self/fd/2", O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (own >= 0) {
            kernel::duplicate_onto(own, STDERR_FILENO);
            kernel::close(own);
        }
    }
}

void log_started(std::uint64_t descriptor_limit, std::uint32_t connection_slots, std::size_t trusted_networks) {
    line made = started('6');
    append(made, "serving: descriptor limit ");
    append_number(made, descriptor_limit);
    append(made, ", ");
    append_number(made, connection_slots);
    append(made, " connection slots");
    if (trusted_networks > 0) {
        append(made, "; every connection starts with a PROXY header, from ");
        append_number(made, trusted_networks);
        append(made, trusted_networks == 1 ? " trusted network" : " trusted networks");
    }
    write_line(made);
}

void log_stopping(std::uint32_t sessions_open) {
    line made = started('6');
    append(made, "stopping: no longer accepting; letting ");
    append_number(made, sessions_open);
    append(made, " open sessions end");
    write_line(made);
}

void log_stopped(std::uint64_t sessions_served, std::uint32_t sessions_cut_short) {
    line made = started('6');
    append(made, "stopped after serving ");
    append_number(made, sessions_served);
    append(made, " sessions");
    if (sessions_cut_short > 0) {
        append(made, "; ");
        append_number(made, sessions_cut_short);
        append(made, " cut short by a second request to stop");
    }
    write_line(made);
}

void log_source_limit(std::int64_t now_ms, const source_key& source) {
    if (!may_write(bounded::source_limit, now_ms)) {
        return;
    }
    line made = started(bounded::source_limit);
    append(made, "closed a connection from ");
    append_source(made, source);
    append(made, " at once at the per-source limit: it already holds ");
    append_number(made, max_sessions_per_source);
    append(made, " sessions");
    finish_bounded(made, bounded::source_limit);
}

void log_made_room(std::int64_t now_ms, phase closed, const source_entry* source) {
    if (!may_write(bounded::made_room, now_ms)) {
        return;
    }
    line made = started(bounded::made_room);
    append(made, "every connection slot in use: closed ");
    if (closed == phase::lingering) {
        append(made, "the oldest lingering connection");
    } else if (closed == phase::awaiting_header || source == nullptr) {
        append(made, "the oldest connection still awaiting its PROXY header");
    } else {
        append(made, "the oldest session of ");
        append_source(made, source->key);
        append(made, ", which held ");
        append_number(made, source->sessions);
    }
    append(made, " to make room");
    finish_bounded(made, bounded::made_room);
}

void log_back_off(std::int64_t now_ms, int error_number, std::uint32_t wait_ms) {
    if (!may_write(bounded::back_off, now_ms)) {
        return;
    }
    line made = started(bounded::back_off);
    append(made, "cannot accept (");
    append_error_name(made, error_number);
    append(made, "): waiting ");
    append_number(made, wait_ms);
    append(made, " ms");
    finish_bounded(made, bounded::back_off);
}

void log_no_slot(std::int64_t now_ms, std::uint64_t descriptor_limit, std::uint32_t wait_ms) {
    if (!may_write(bounded::no_slot, now_ms)) {
        return;
    }
    line made = started(bounded::no_slot);
    append(made, "the descriptor limit ");
    append_number(made, descriptor_limit);
    append(made, " leaves no connection slot: reading it again in ");
    append_number(made, wait_ms);
    append(made, " ms");
    finish_bounded(made, bounded::no_slot);
}

void log_no_descriptor(std::int64_t now_ms) {
    if (!may_write(bounded::no_descriptor, now_ms)) {
        return;
    }
    line made = started(bounded::no_descriptor);
    append(made, "closed a connection at once: the descriptor limit was lowered below the connections held");
    finish_bounded(made, bounded::no_descriptor);
}

void log_untrusted(std::int64_t now_ms, const source_key& peer) {
    if (!may_write(bounded::untrusted, now_ms)) {
        return;
    }
    line made = started(bounded::untrusted);
    append(made, "closed a connection from ");
    append_source(made, peer);
    append(made, " at once: not from a trusted balancer (--proxy-from)");
    finish_bounded(made, bounded::untrusted);
}

void log_header_refused(std::int64_t now_ms, const source_key& peer, header_problem problem) {
    if (!may_write(bounded::header_refused, now_ms)) {
        return;
    }
    constexpr std::array<std::string_view, 4> problems = {
        ": its PROXY header is not valid",
        ": it ended before its PROXY header did",
        ": its PROXY header was not complete within the time allowed",
        ": its PROXY header stands for a UDP or UNIX-domain client, which is not served",
    };
    line made = started(bounded::header_refused);
    append(made, "closed a connection from ");
    append_source(made, peer);
    append(made, problems[static_cast<std::size_t>(problem)]);
    finish_bounded(made, bounded::header_refused);
}

void write_held_counts(std::int64_t now_ms) {
    for (std::size_t kind = 0; kind < bounded_kinds; ++kind) {
        kind_state& state = kinds[kind];
        if (state.held == 0 || now_ms - state.last_line_ms < line_interval_ms) {
            continue;
        }
        line made = started(static_cast<bounded>(kind));
        append_number(made, state.held);
        append(made, held_back_meaning[kind]);
        append(made, " since the last such line");
        state.held = 0;
        state.last_line_ms = now_ms;
        write_line(made);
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
