/*
 * Carries each connection from its opening to its close. An epoll event enters at serve_ready, the
 * bytes are read into one block shared by all connections, the protocol's handler takes them, and
 * its reply may change the phase or declare the protocol done. Output is then written in rounds
 * until there is none or the socket takes no more. A connection taken in ends in close_connection,
 * which gives back its place, its count, its slot and its descriptor. Many functions here may
 * close the connection they are given, so a caller must return or check is_open before using it
 * further.
 */
#include "connections.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <numeric>

#include "phase_lengths.hpp"
#include "taking_in.hpp"

namespace {

const protocol_handler& handler_for(const connection_core& core, std::uint32_t slot) {
    return handler_of(core, core.records[slot].speaks);
}

protocol_call call_of(connection_core& core, std::uint32_t slot) {
    const connection_record& record = core.records[slot];
    const protocol_memory& memory = core.memory[index_of(record.speaks)];
    // A protocol held apart has memory for its few places only, any other for each descriptor
    // number. With 64 bytes per connection, place 2 begins at byte 128.
    const std::size_t place = handler_for(core, slot).held_apart ? record.place : slot;
    return {memory.each.data() + place * handler_for(core, slot).bytes_per_connection, memory.shared.data()};
}

// The counter is picked by the present protocol and phase, so it must be lowered before the phase
// changes and raised after; the same call then names another counter.
std::uint32_t& held_in(connection_core& core, std::uint32_t slot) {
    return core.counters.held[index_of(core.records[slot].speaks)][index_of(core.table.slots[slot].phase)];
}

bool is_open(const connection_core& core, std::uint32_t slot) {
    return core.table.slots[slot].phase != session_phase::free;
}

// The one writer: sends what it can of `pieces`, in order, from byte
// `written` on, without waiting, and counts what went; returns how many
// bytes are left, or -1 when the connection has failed.
long send_pieces(int descriptor, std::span<const std::string_view> pieces, std::uint32_t& written) {
    std::array<iovec, 8> vectors{};
    std::size_t count = 0;
    std::size_t total = 0;
    // With pieces of 10 and 20 bytes and `written` at 15, the first piece is skipped whole and the
    // second starts at its byte 5. If 10 bytes go, `written` becomes 25 and 5 are left.
    std::size_t skipping = written;
    for (const std::string_view piece : pieces) {
        const std::size_t skipped = std::min(skipping, piece.size());
        skipping -= skipped;
        total += piece.size();
        // Pieces beyond the eighth vector are not sent now but are in `total`, so they show as
        // bytes left and go in a later call.
        if (skipped < piece.size() && count < vectors.size()) {
            vectors[count++] = {const_cast<char*>(piece.data() + skipped), piece.size() - skipped};
        }
    }
    msghdr message{};
    message.msg_iov = vectors.data();
    message.msg_iovlen = count;
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would
    // end the process.
    const long sent = count == 0 ? 0 : sendmsg(descriptor, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        return -1;
    }
    // A full socket or an interrupted call gives -1, counted here as nothing sent.
    written += static_cast<std::uint32_t>(std::max(sent, 0L));
    return static_cast<long>(total - written);
}

void move_to(connection_core& core, std::uint32_t slot, session_phase next, std::int64_t now_ms) {
    // count_answer measures the answer time from this stamp.
    if (next == session_phase::answering) {
        core.records[slot].answering_us = monotonic_us();
    }
    --held_in(core, slot);
    move_to(core.table, slot, next, now_ms);
    ++held_in(core, slot);
    // The new phase may fall due before the deadline remembered so far, and close_overdue does
    // nothing until that one is reached.
    note_deadline(core, next, now_ms);
}

void apply(connection_core& core, std::uint32_t slot, const protocol_reply& reply, std::int64_t now_ms) {
    // A reply that keeps the phase must not move the connection: queueing it again would restart
    // its time, and a client could put off its deadline by sending a little now and then.
    if (reply.phase != core.table.slots[slot].phase) {
        move_to(core, slot, reply.phase, now_ms);
    }
    // The reason and the answer are kept until the output is written, when finish_output uses
    // them.
    if (reply.done) {
        connection_record& record = core.records[slot];
        record.done = true;
        record.reason = reply.reason;
        record.answer = reply.answer;
    }
}

void count_answer(connection_core& core, std::uint32_t slot, answer_kind answer) {
    const connection_record& record = core.records[slot];
    ++core.counters.answered[index_of(record.speaks)][index_of(answer)];
    const std::int64_t now_us = monotonic_us();
    core.counters.durations.count(now_us - record.accepted_us);
    core.counters.answer_times.count(now_us - record.answering_us);
}

// What a connection whose protocol is done still sends, read and dropped
// within the bounds of bytes; it is closed once its client has finished or
// gone, or has sent too much. False once it is closed.
bool throw_away_input(connection_core& core, std::uint32_t slot) {
    connection_record& record = core.records[slot];
    const arrival came = read_in(core, slot);
    // The sum runs over the whole close and not per read, so many small pieces reach the limit as
    // well.
    record.thrown_away += static_cast<std::uint32_t>(came.bytes.size());
    if (came.is == arrival::kind::gone || record.input_ended || record.thrown_away >= linger_byte_limit) {
        close_connection(core, slot, record.reason);
        return false;
    }
    return true;
}

// Its output written, the connection ends for its protocol's reason: at
// once where every byte its client sent is read to its end (one never
// watched, or whose client epoll told has finished, is read once to see),
// and else after a lingering close, a player's in the lingering phase.
void finish_output(connection_core& core, std::uint32_t slot, std::int64_t now_ms) {
    connection_record& record = core.records[slot];
    if (record.answer) {
        count_answer(core, slot, *record.answer);
    }
    // This read comes before the shutdown, because closing a TCP socket with unread bytes sends a
    // reset. If it finds the end, it has closed the connection itself, and the record is not to be
    // used again.
    if (!record.input_ended && (record.hung_up || record.watching == 0) && !throw_away_input(core, slot)) {
        return;
    }
    if (record.input_ended) {
        close_connection(core, slot, record.reason);
        return;
    }
    shutdown(static_cast<int>(slot), SHUT_WR);
    // A protocol held apart stays in its phase, so its lingering close runs on under the deadline
    // it already has.
    if (!handler_for(core, slot).held_apart) {
        move_to(core, slot, session_phase::lingering, now_ms);
    }
    watch_what_waits(core, slot);
}

// Writes what its protocol has to send, round after round; all of it
// written, a connection whose protocol is done ends, and any other waits
// for what comes next.
void write_due(connection_core& core, std::uint32_t slot, std::int64_t now_ms) {
    const protocol_handler& handler = handler_for(core, slot);
    const protocol_call call = call_of(core, slot);
    connection_record& record = core.records[slot];
    for (;;) {
        // `written` counts from the start of the round, and the output is asked for afresh at each
        // try. Until `sent` is called, the handler must therefore give the same bytes again.
        const output_pieces out = handler.output(call);
        const long left = send_pieces(static_cast<int>(slot), out.view(), record.written);
        if (left < 0) {
            close_connection(core, slot, close_reason::peer_gone);
            return;
        }
        record.output_waits = left > 0;
        // Nothing left and nothing written means that the round was empty: the handler has no more
        // to send for now.
        if (record.output_waits || record.written == 0) {
            break;
        }
        // The whole round has gone, so the next one starts at byte 0, and `sent` lets the handler
        // move on to it.
        record.written = 0;
        handler.sent(call);
    }
    if (!record.output_waits && record.done) {
        finish_output(core, slot, now_ms);
    } else {
        watch_what_waits(core, slot);
    }
}

// Hands what came to the connection's protocol, or to the reading of its
// PROXY header; then writes what is due, unless it waits for room.
void hand_over(connection_core& core, std::uint32_t slot, const arrival& came, std::int64_t now_ms) {
    if (core.table.slots[slot].phase == session_phase::awaiting_header) {
        go_on_reading_header(core, slot, came, now_ms);
        return;
    }
    apply(core, slot, handler_for(core, slot).take(call_of(core, slot), came.bytes, came.finished), now_ms);
    // The rest of a half-written round goes when epoll reports the socket writable, through
    // write_due, which then also asks for whatever this input has added.
    if (core.records[slot].output_waits) {
        watch_what_waits(core, slot);
    } else {
        write_due(core, slot, now_ms);
    }
}

}  // namespace

const protocol_handler& handler_of(const connection_core& core, protocol speaks) {
    return *(*core.handlers)[index_of(speaks)];
}

std::uint32_t held_of(const connection_core& core, protocol speaks) {
    const auto& by_phase = core.counters.held[index_of(speaks)];
    return std::accumulate(by_phase.begin(), by_phase.end(), std::uint32_t{0});
}

std::uint32_t players_held(const connection_core& core) {
    // in_use counts every connection taken in, those awaiting their header among them: 40 in use
    // with 3 held apart gives 37.
    std::uint32_t apart = 0;
    for (std::size_t speaks = 0; speaks < protocols; ++speaks) {
        apart += handler_of(core, static_cast<protocol>(speaks)).held_apart
                     ? held_of(core, static_cast<protocol>(speaks))
                     : 0;
    }
    return core.table.in_use - apart;
}

void note_deadline(connection_core& core, session_phase phase, std::int64_t now_ms) {
    const std::int64_t due = now_ms + phase_length_ms(phase);
    // This only ever moves the deadline nearer. After a close or a change of phase it may be
    // earlier than any real one; close_overdue then finds nothing to close and computes it anew.
    if (core.earliest_due_ms < 0 || due < core.earliest_due_ms) {
        core.earliest_due_ms = due;
    }
}

arrival read_in(connection_core& core, std::uint32_t slot) {
    connection_record& record = core.records[slot];
    // The bytes returned lie in this shared block and hold only until the next read, on whichever
    // connection.
    iovec block{core.read_block.data(), core.read_block.size()};
    // What the socket still holds after the read, as TCP_INQ tells it on
    // the listeners' connections: what follows an urgent mark, where a read
    // stops, and one more once the client's end has come.
    alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(int))> control{};
    msghdr message{};
    message.msg_iov = &block;
    message.msg_iovlen = 1;
    message.msg_control = control.data();
    message.msg_controllen = control.size();
    const long got = recvmsg(static_cast<int>(slot), &message, MSG_DONTWAIT);
    if (got < 0) {
        const bool gone = errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
        return {gone ? arrival::kind::gone : arrival::kind::nothing, {}, false};
    }
    const auto bytes = static_cast<std::size_t>(got);
    const cmsghdr* const told = CMSG_FIRSTHDR(&message);
    // Without word from TCP, a full block may have left more behind; any number above 0 says so.
    int left = bytes < core.read_block.size() ? 0 : 2;  // a short read empties what a UNIX-domain socket holds
    if (told != nullptr && told->cmsg_level == SOL_TCP && told->cmsg_type == TCP_CM_INQ) {
        std::memcpy(&left, CMSG_DATA(told), sizeof left);
        // The extra one is taken off whether or not the end has come, since `left` matters only
        // once hung_up is set. Then 1 told means that all is read, and 5 told means that 4 bytes
        // are still to come.
        left = std::max(left - 1, 0);
    }
    record.heard = record.heard || bytes > 0;
    // Knowing the end from the count lets the handler get its last bytes and the end in one call,
    // without a further read that returns 0.
    record.input_ended = record.input_ended || bytes == 0 || (record.hung_up && left == 0);
    return {arrival::kind::bytes, core.read_block.first(bytes), record.input_ended};
}

void open_connection(connection_core& core, std::uint32_t slot, const std::optional<ip_address>& client,
                     std::span<char> input, bool finished, std::int64_t now_ms) {
    connection_record& record = core.records[slot];
    const protocol_handler& handler = handler_for(core, slot);
    // One that awaited its header is in the table already and was counted as held in that phase,
    // so it is moved; the others are taken in new. The count after the branches serves all three.
    if (core.table.slots[slot].phase == session_phase::awaiting_header) {
        --held_in(core, slot);
        identify(core.table, slot, client.value_or(ip_address{}), handler.first_phase, now_ms);
    } else if (!handler.held_apart) {
        take_in(core.table, slot, client, handler.first_phase, now_ms);
    } else {
        std::uint64_t& taken = core.places_taken[index_of(record.speaks)];
        // The lowest clear bit is the place: with 1011 taken, two ones stand at the low end, so
        // place 2 is given and 1111 is stored. A place must be free when this is reached, as a
        // shift by 64 is undefined.
        record.place = static_cast<std::uint8_t>(std::countr_one(taken));
        taken |= std::uint64_t{1} << record.place;
        take_in_apart(core.table, slot, handler.first_phase, now_ms);
    }
    ++held_in(core, slot);
    note_deadline(core, handler.first_phase, now_ms);
    // From here on close_connection calls the handler's `closing` and frees the place.
    record.opened = true;
    const protocol_call call = call_of(core, slot);
    apply(core, slot, handler.opened(call), now_ms);
    // `input` is what has been read already; an end without bytes is handed on too, so that the
    // handler learns of it.
    if (!input.empty() || finished) {
        apply(core, slot, handler.take(call, input, finished), now_ms);
    }
    write_due(core, slot, now_ms);
}

void serve_ready(connection_core& core, std::uint32_t slot, std::uint32_t events, std::int64_t now_ms) {
    connection_record& record = core.records[slot];
    // Remembered, because watch_what_waits stops asking for EPOLLRDHUP once it is known.
    record.hung_up = record.hung_up || (events & EPOLLRDHUP) != 0;
    // Writing comes first, so that a finished round does not hold back the reply to new input. It
    // may close the connection, hence the check that follows.
    if ((events & EPOLLOUT) != 0) {
        write_due(core, slot, now_ms);
    }
    if (!is_open(core, slot) || (events & (EPOLLIN | EPOLLHUP | EPOLLERR | EPOLLRDHUP)) == 0) {
        return;
    }
    // Where EPOLLIN is not asked for, the input has ended or a finished protocol's output still
    // waits, and nothing is read.
    if ((record.watching & EPOLLIN) == 0) {
        watch_what_waits(core, slot);  // its client has finished while its output waits: told once
    } else if (record.done) {
        throw_away_input(core, slot);
    } else if (const arrival came = read_in(core, slot); came.is == arrival::kind::gone) {
        close_connection(core, slot, close_reason::peer_gone);
    } else if (came.is == arrival::kind::bytes) {
        hand_over(core, slot, came, now_ms);
    }
}

bool watch_what_waits(connection_core& core, std::uint32_t slot) {
    connection_record& record = core.records[slot];
    // Output waits while a round is half written. Input is read until its
    // end, and, once the output is all, in the lingering close. Epoll tells
    // of the client's end as long as it is not known.
    const bool reading = !record.input_ended && (!record.done || !record.output_waits);
    // With a round half written and the client still open, all three are asked for. Once the
    // protocol is done EPOLLIN is dropped, and it returns when the output is all written.
    const std::uint32_t events = (record.output_waits ? EPOLLOUT : 0U) | (reading ? EPOLLIN : 0U) |
                                 (record.hung_up ? 0U : static_cast<std::uint32_t>(EPOLLRDHUP));
    // Most calls change nothing, and this spares them a system call.
    if (record.watching == events) {
        return true;
    }
    const event_source source{source_kind::connection, slot};
    const int failure = record.watching != 0 ? change_watch(core.loop, static_cast<int>(slot), events, source)
                                             : watch(core.loop, static_cast<int>(slot), events, source);
    // Without a watch no event would ever move the connection on, so it is closed; false tells the
    // caller that the slot is gone.
    if (failure != 0) {
        std::array<char, 96> detail{};
        static_cast<void>(
            std::snprintf(detail.data(), detail.size(), "%s, %s", strerrorname_np(failure), strerrordesc_np(failure)));
        tell_refusal(core, refusal::cannot_watch, record.peer, monotonic_ms(), detail.data());
        close_connection(core, slot, refused_for(refusal::cannot_watch));
        return false;
    }
    record.watching = events;
    return true;
}

void close_connection(connection_core& core, std::uint32_t slot, close_reason reason) {
    connection_record& record = core.records[slot];
    // A protocol that is done has given its own reason, which stands even if the lingering close
    // ends by a deadline or a lost peer.
    reason = record.done ? record.reason : reason;
    const protocol_handler& handler = handler_for(core, slot);
    if (record.opened && !record.done && handler.closing != nullptr) {
        // The last argument is false while a round is half written, when further bytes would land
        // in the middle of it.
        if (const std::string_view last = handler.closing(call_of(core, slot), reason, !record.output_waits);
            !last.empty()) {
            std::uint32_t written = 0;
            // Tried once only: what the socket does not take is lost, since the descriptor is
            // about to close.
            send_pieces(static_cast<int>(slot), std::span(&last, 1), written);
        }
    }
    if (record.opened && handler.held_apart) {
        // Clears the one bit: with 0111 taken, giving back place 2 leaves 0011.
        core.places_taken[index_of(record.speaks)] &= ~(std::uint64_t{1} << record.place);
    }
    // Must come before the release, which clears the phase that picks the counter.
    --held_in(core, slot);
    release(core.table, slot);
    // The descriptor closes last: the kernel may then give its number to a new connection, whose
    // slot has to be free by that time.
    close_untaken(core, static_cast<int>(slot), record.speaks, reason);
}

// The one close, counted by its reason; a refusal is counted as one too.
void close_untaken(connection_core& core, int descriptor, protocol speaks, close_reason reason) {
    // Works from the descriptor and the protocol alone, so it also serves a connection that never
    // had a slot.
    ++core.counters.closed[index_of(speaks)][index_of(reason)];
    if (is_refusal(reason)) {
        ++core.counters.refused[index_of(speaks)][index_of(refusal_in(reason))];
    }
    close(descriptor);
}

void close_overdue(connection_core& core, std::int64_t now_ms) {
    if (core.earliest_due_ms < 0 || now_ms < core.earliest_due_ms) {
        return;
    }
    for (std::size_t phase = 1; phase < session_phases; ++phase) {
        const auto which = static_cast<session_phase>(phase);
        // Each close unlinks the head, so the head is read again. In a phase of 5000 ms, at 8000,
        // those that began at 1000 and 3000 are closed; one that began at 9000 ends the loop, and
        // those behind it are later still.
        for (std::uint32_t slot = longest_in(core.table, which);
             slot != no_connection && core.table.slots[slot].phase_began_ms + phase_length_ms(which) <= now_ms;
             slot = longest_in(core.table, which)) {
            count_one(core.counters.deadlines, which);
            if (which == session_phase::awaiting_header) {
                log_line(core.log, log_kind::header_refused, now_ms,
                         "closed a connection from %s: its PROXY header was not complete within the time allowed",
                         source_name(core.records[slot].peer).text.data());
            }
            close_connection(core, slot, deadline_in(which));
        }
    }
    // The old value has passed; this sets the next one, or -1 when no connection is left.
    core.earliest_due_ms = earliest_deadline_ms(core.table);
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

void begin_drain(connection_core& core) {
    core.draining = true;
    for (const session_phase before_a_session : {session_phase::awaiting_header, session_phase::awaiting_request}) {
        for (std::uint32_t slot = longest_in(core.table, before_a_session); slot != no_connection;) {
            // Read before the close, which clears the slot's links. The head cannot be read again
            // here as in close_every, because connections that have sent something stay in the
            // queue.
            const std::uint32_t next = core.table.slots[slot].queue_next;
            if (!core.records[slot].heard) {
                close_connection(core, slot, close_reason::server_stopping);
            }
            slot = next;
        }
    }
}

void tell_refusal(connection_core& core, refusal why, const std::optional<ip_address>& source, std::int64_t now_ms,
                  std::string_view detail) {
    // The sentence is a format that is given one argument, the source's name, so it may hold no
    // other conversion.
    const refusal_words& words = refusal_table[index_of(why)];
    std::array<char, 512> sentence{};
    const int length = std::snprintf(sentence.data(), sentence.size(), words.sentence, source_name(source).text.data());
    // snprintf returns the length it wanted: 600 is cut to the 511 characters the buffer holds
    // before its final zero, and an error, being negative, becomes 0. The detail is printed by its
    // length, as a string_view need not end in a zero.
    log_line(core.log, words.told_as, now_ms, "%.*s%s%.*s%s", std::clamp(length, 0, 511), sentence.data(),
             detail.empty() ? "" : " (", static_cast<int>(detail.size()), detail.data(), detail.empty() ? "" : ")");
}
