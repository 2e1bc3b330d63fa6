#include "connections.hpp"

#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "phase_lengths.hpp"

namespace {

const protocol_handler& handler_for(const connection_core& core, std::uint32_t slot) {
    return handler_of(core, core.records[slot].speaks);
}

// The one close: the connection on `descriptor`, of a listener that speaks
// `speaks`, counted by its reason; a refusal is counted as one too.
void end(connection_core& core, int descriptor, protocol speaks, close_reason reason) {
    const auto listener = static_cast<std::size_t>(speaks);
    ++core.counters.closed[listener][index_of(reason)];
    if (reason.kind == reason_kind::refused) {
        ++core.counters.refused[listener][static_cast<std::size_t>(reason.why)];
    }
    close(descriptor);
}

// Sends what it can of `pieces`, in order, from byte `written` on, without
// waiting, and counts what went; false when the connection has failed.
bool send_pieces(int descriptor, std::span<const std::string_view> pieces, std::uint32_t& written) {
    std::array<iovec, 16> vectors{};
    std::size_t count = 0;
    std::size_t skipping = written;
    for (const std::string_view piece : pieces) {
        const std::size_t skipped = std::min(skipping, piece.size());
        skipping -= skipped;
        if (skipped < piece.size() && count < vectors.size()) {
            vectors[count++] = {const_cast<char*>(piece.data() + skipped), piece.size() - skipped};
        }
    }
    if (count == 0) {
        return true;
    }
    msghdr message{};
    message.msg_iov = vectors.data();
    message.msg_iovlen = count;
    const long sent = sendmsg(descriptor, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0) {
        return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    }
    written += static_cast<std::uint32_t>(sent);
    return true;
}

void tell_unwatched(connection_core& core, std::uint32_t slot, int failure) {
    log_line(core.log, log_kind::cannot_watch, monotonic_ms(),
             "closed a connection from %s at once: the system will not watch it (%s, %s)",
             source_name(core.records[slot].peer).text.data(), strerrorname_np(failure), strerrordesc_np(failure));
}

// What the client still sends, read and dropped within the bounds of time
// and bytes, until it closes its side.
void throw_away_input(connection_core& core, std::uint32_t slot) {
    connection_record& record = core.records[slot];
    const long got = receive(core, slot);
    if (got == 0 || fatal_read_error(got)) {
        close_connection(core, slot, peer_gone);
        return;
    }
    if (got > 0) {
        record.thrown_away += static_cast<std::uint32_t>(got);
        if (record.thrown_away >= linger_byte_limit) {
            close_connection(core, slot, peer_gone);
        }
    }
}

}  // namespace

const protocol_handler& handler_of(const connection_core& core, protocol speaks) {
    return *(*core.handlers)[static_cast<std::size_t>(speaks)];
}

std::uint32_t& held_in(connection_core& core, std::uint32_t slot) {
    const auto speaks = static_cast<std::size_t>(core.records[slot].speaks);
    return core.counters.held[speaks][static_cast<std::size_t>(core.table.slots[slot].phase)];
}

void note_deadline(connection_core& core, session_phase phase, std::int64_t now_ms) {
    const std::int64_t due = now_ms + phase_length_ms(phase);
    if (core.earliest_due_ms < 0 || due < core.earliest_due_ms) {
        core.earliest_due_ms = due;
    }
}

bool fatal_read_error(long got) {
    return got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
}

long receive(connection_core& core, std::uint32_t slot) {
    connection_record& record = core.records[slot];
    const long got = recv(static_cast<int>(slot), core.read_block.data(), core.read_block.size(), MSG_DONTWAIT);
    // Less than the block is all there was; after the hang-up epoll told
    // of, that is all there will be.
    const bool all_before_the_end = got > 0 && record.hung_up && static_cast<std::size_t>(got) < core.read_block.size();
    record.input_ended = record.input_ended || got == 0 || all_before_the_end;
    return got;
}

std::size_t total_of(std::span<const std::string_view> pieces) {
    std::size_t total = 0;
    for (const std::string_view piece : pieces) {
        total += piece.size();
    }
    return total;
}

written_state write_pieces(connection_core& core, std::uint32_t slot, std::span<const std::string_view> pieces,
                           std::uint32_t& written) {
    if (!send_pieces(static_cast<int>(slot), pieces, written)) {
        close_connection(core, slot, peer_gone);
        return written_state::failed;
    }
    return written == total_of(pieces) ? written_state::all : written_state::waiting;
}

bool watch_for(connection_core& core, std::uint32_t slot, std::uint8_t wanted) {
    connection_record& record = core.records[slot];
    if (record.registered && record.watching == wanted) {
        return true;
    }
    const std::uint32_t events =
        EPOLLRDHUP | ((wanted & wants_input) != 0 ? EPOLLIN : 0U) | ((wanted & wants_output) != 0 ? EPOLLOUT : 0U);
    const event_source source{source_kind::connection, slot};
    const int failure = record.registered ? change_watch(core.loop, static_cast<int>(slot), events, source)
                                          : watch(core.loop, static_cast<int>(slot), events, source);
    if (failure != 0) {
        tell_unwatched(core, slot, failure);
        close_connection(core, slot, refused_for(refusal::cannot_watch));
        return false;
    }
    record.registered = true;
    record.watching = wanted;
    return true;
}

void move_to(connection_core& core, std::uint32_t slot, session_phase next, std::int64_t now_ms) {
    if (next == session_phase::answering) {
        core.records[slot].answering_us = monotonic_us();
    }
    --held_in(core, slot);
    move_to(core.table, slot, next, now_ms);
    ++held_in(core, slot);
    note_deadline(core, next, now_ms);
}

void finish_output(connection_core& core, std::uint32_t slot, close_reason reason, std::int64_t now_ms) {
    connection_record& record = core.records[slot];
    record.decided = true;
    record.reason = reason;
    if (!record.input_ended && !record.registered) {
        throw_away_input(core, slot);  // closes it at its client's end
        if (core.table.slots[slot].phase == session_phase::free) {
            return;
        }
    }
    if (record.input_ended) {
        close_connection(core, slot, reason);  // nothing left to read: no reset can destroy the output
        return;
    }
    shutdown(static_cast<int>(slot), SHUT_WR);
    if (handler_for(core, slot).slots_apart == 0) {
        move_to(core, slot, session_phase::lingering, now_ms);
    }
    watch_for(core, slot, wants_input);
}

void serve_ready(connection_core& core, std::uint32_t slot, std::uint32_t events, std::int64_t now_ms) {
    // Room to write first, then what came: writing may finish the output,
    // or the connection, and what comes after its output is the core's.
    core.records[slot].hung_up = core.records[slot].hung_up || (events & EPOLLRDHUP) != 0;
    const auto taken = [&core, slot] {
        return core.table.slots[slot].phase != session_phase::free && !core.records[slot].decided;
    };
    if ((events & EPOLLOUT) != 0 && taken()) {
        handler_for(core, slot).ready(core, slot, EPOLLOUT, now_ms);
    }
    const std::uint32_t arrived = events & (EPOLLIN | EPOLLHUP | EPOLLERR | EPOLLRDHUP);
    if (arrived == 0 || core.table.slots[slot].phase == session_phase::free) {
        return;
    }
    if (core.records[slot].decided) {
        throw_away_input(core, slot);
    } else {
        handler_for(core, slot).ready(core, slot, arrived, now_ms);
    }
}

void close_connection(connection_core& core, std::uint32_t slot, close_reason reason) {
    connection_record& record = core.records[slot];
    reason = record.decided ? record.reason : reason;
    if (const std::string_view last = handler_for(core, slot).closing(core, slot, reason); !last.empty()) {
        std::uint32_t written = 0;
        static_cast<void>(send_pieces(static_cast<int>(slot), std::span(&last, 1), written));
    }
    --held_in(core, slot);
    release(core.table, slot);
    record.registered = false;
    end(core, static_cast<int>(slot), record.speaks, reason);
}

void close_untaken(connection_core& core, int descriptor, protocol speaks, close_reason reason) {
    end(core, descriptor, speaks, reason);
}

void close_every(connection_core& core, close_reason reason) {
    for (std::size_t which = 0; which < session_phases; ++which) {
        const auto phase = static_cast<session_phase>(which);
        for (std::uint32_t slot = longest_in(core.table, phase); slot != no_connection;
             slot = longest_in(core.table, phase)) {
            close_connection(core, slot, reason);
        }
    }
}

void count_answer(connection_core& core, std::uint32_t slot, std::optional<std::int32_t> selection) {
    const connection_record& record = core.records[slot];
    const auto over = static_cast<std::size_t>(record.speaks);
    ++core.counters.answered[over][static_cast<std::size_t>(kind_of_answer(selection))];
    const std::int64_t now_us = monotonic_us();
    core.counters.durations.count(now_us - record.accepted_us);
    core.counters.answer_times.count(now_us - record.answering_us);
}
