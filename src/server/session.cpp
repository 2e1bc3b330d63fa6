/*
 * Drives each connection's dialogue, with its phase in the connection table choosing what happens
 * next. serve_event turns readiness into sending, reading or discarding; read_number feeds the
 * scanner through take_input, which hands over to send_output once the number is complete. The
 * slot number is the descriptor itself, so system calls take it directly. Sending, reading and
 * changing the watch can each close the connection, so code that goes on afterwards looks at the
 * phase again. All connections share one read block, so input must be used up before the next
 * receive.
 */
#include "session.hpp"

#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "dialogue.hpp"
#include "server.hpp"

namespace {

// How long a connection may stay in each phase; none for a free slot.
constexpr std::int64_t phase_length_ms(session_phase which) {
    switch (which) {
    case session_phase::awaiting_header:
    case session_phase::awaiting_request:
        return header_deadline_ms;
    case session_phase::awaiting_number:
        return number_deadline_ms;
    case session_phase::answering:
        return answer_deadline_ms;
    case session_phase::lingering:
        return linger_deadline_ms;
    case session_phase::free:
        break;
    }
    return -1;
}
// Every phase but free, the first.
constexpr std::array<session_phase, session_phases - 1> phases_with_deadlines = [] {
    std::array<session_phase, session_phases - 1> phases{};
    for (std::size_t which = 0; which < phases.size(); ++which) {
        phases[which] = static_cast<session_phase>(which + 1);
    }
    return phases;
}();
// A phase left out of the switch would get -1, and close_overdue would then find its connections
// overdue at once; this stops the build instead.
static_assert(std::ranges::all_of(phases_with_deadlines,
                                  [](session_phase which) { return phase_length_ms(which) > 0; }));

session_phase phase_of(const server& serving, std::uint32_t slot) {
    return serving.table.slots[slot].phase;
}

// Writes what is due of the opening and, once the number is in, the answer;
// then shuts the sending side and lingers.
void send_output(server& serving, std::uint32_t slot, std::int64_t now_ms) {
    session& dialogue = serving.sessions[slot];
    const std::optional<std::int32_t> selection = scanned_selection(dialogue.scanner);
    const std::string_view answer = dialogue.scanner.finished ? answer_to(selection) : std::string_view();
    // `written` is one offset across the opening and the answer laid end to end. With an opening
    // of 100 bytes and an answer of 20, 40 written leaves 60 of the opening and the whole answer
    // to send; 110 written leaves the answer's last 10.
    const std::size_t total = opening.size() + answer.size();
    if (dialogue.written < total) {
        std::array<iovec, 2> pieces{};
        std::size_t count = 0;
        const auto add = [&](std::string_view text, std::size_t from) {
            if (from < text.size()) {
                pieces[count++] = {const_cast<char*>(text.data() + from), text.size() - from};
            }
        };
        if (dialogue.written < opening.size()) {
            add(opening, dialogue.written);
            add(answer, 0);
        } else {
            add(answer, dialogue.written - opening.size());
        }
        msghdr message{};
        message.msg_iov = pieces.data();
        message.msg_iovlen = count;
        // MSG_NOSIGNAL turns a write to a vanished peer into an error instead of SIGPIPE, and
        // MSG_DONTWAIT keeps one slow client from blocking the loop for the others.
        const long sent = sendmsg(static_cast<int>(slot), &message, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            close_connection(serving, slot);
            return;
        }
        dialogue.written += sent > 0 ? static_cast<std::uint32_t>(sent) : 0;
    }
    if (dialogue.written < total) {
        // While the number is awaited, input stays watched even with the opening half sent, since
        // a client may answer early. Once the number is in, only room to write matters.
        const bool awaiting_number = phase_of(serving, slot) == session_phase::awaiting_number;
        watch_for(serving, slot, awaiting_number ? wants_input | wants_output : wants_output);
    } else if (phase_of(serving, slot) == session_phase::answering) {
        // Only the sending side is shut: closing a TCP socket with unread input can reset the
        // connection and cost the client its answer. Leaving the answering phase here means the
        // answer is counted once. watch_for comes last because it may close the connection.
        shutdown(static_cast<int>(slot), SHUT_WR);
        count_answer(serving, protocol::dialogue, selection, dialogue.accepted_us);
        move_to(serving.table, slot, session_phase::lingering, now_ms);
        watch_for(serving, slot, wants_input);
    } else {
        watch_for(serving, slot, wants_input);
    }
}

// Hands the scanner what came after the opening; once it has the number,
// the answer goes out.
void take_input(server& serving, std::uint32_t slot, std::string_view piece, std::int64_t now_ms) {
    session& dialogue = serving.sessions[slot];
    if (!piece.empty()) {
        // What the scanner did not use counts toward the lingering limit: if it takes 3 bytes of a
        // 10-byte piece, thrown_away starts at 7.
        dialogue.thrown_away = static_cast<std::uint32_t>(piece.size() - scan_selection(dialogue.scanner, piece));
    }
    // Tested even for an empty piece, because the end of input can complete the selection without
    // bringing any bytes.
    if (dialogue.scanner.finished) {
        // The phase must change before sending: send_output shuts down and counts only in the
        // answering phase, and would otherwise go back to waiting for input with the answer
        // already sent.
        move_to(serving.table, slot, session_phase::answering, now_ms);
        send_output(serving, slot, now_ms);
    }
}

void read_number(server& serving, std::uint32_t slot, std::int64_t now_ms) {
    const long got = receive(serving, slot);
    if (fatal_read_error(got)) {
        close_connection(serving, slot);
        return;
    }
    // Zero means the client has finished sending, though it may still be reading, so the scanner
    // is told and the connection stays open for an answer. A read that merely had to wait passes
    // on an empty piece.
    if (got == 0) {
        end_of_selection_input(serving.sessions[slot].scanner);
    }
    take_input(serving, slot, std::string_view(serving.read_block.data(), got > 0 ? static_cast<std::size_t>(got) : 0),
               now_ms);
}

}  // namespace

void watch_for(server& serving, std::uint32_t slot, std::uint8_t wanted) {
    session& dialogue = serving.sessions[slot];
    if (dialogue.watching != wanted) {
        // EPOLLHUP and EPOLLERR need no asking for; epoll reports them regardless.
        const std::uint32_t events =
            ((wanted & wants_input) != 0 ? EPOLLIN : 0U) | ((wanted & wants_output) != 0 ? EPOLLOUT : 0U);
        if (const int failure =
                change_watch(serving.loop, static_cast<int>(slot), events, {source_kind::connection, slot});
            failure != 0) {
            // Logged before closing, while the session still belongs to this peer. `watching` is
            // updated only after the change succeeds, so it matches what epoll holds.
            tell_unwatched(serving, dialogue.peer, failure, monotonic_ms());
            close_connection(serving, slot);
            return;
        }
        dialogue.watching = wanted;
    }
}

void tell_unwatched(server& serving, const std::optional<ip_address>& peer, int failure, std::int64_t now_ms) {
    count_one(serving.counters.refused, refusal::cannot_watch);
    log_line(serving.log, log_kind::cannot_watch, now_ms,
             "closed a connection from %s at once: the system will not watch it (%s, %s)",
             source_name(peer).text.data(), strerrorname_np(failure), strerrordesc_np(failure));
}

void throw_away_input(server& serving, std::uint32_t slot) {
    session& dialogue = serving.sessions[slot];
    // One read per event, so a client that keeps sending cannot hold up the loop. The limit is
    // checked after the read, so the total may pass it by less than one read block.
    const long got = receive(serving, slot);
    if (got == 0 || fatal_read_error(got)) {
        close_connection(serving, slot);
        return;
    }
    if (got > 0) {
        dialogue.thrown_away += static_cast<std::uint32_t>(got);
        if (dialogue.thrown_away >= linger_byte_limit) {
            close_connection(serving, slot);
        }
    }
}

void count_answer(server& serving, protocol over, std::optional<std::int32_t> selection, std::int64_t accepted_us) {
    ++serving.counters.answered[static_cast<std::size_t>(over)][static_cast<std::size_t>(kind_of_answer(selection))];
    // Measured from the accept, so the time the client took to send its number is included.
    count_duration(serving.counters, monotonic_us() - accepted_us);
}

void close_connection(server& serving, std::uint32_t slot) {
    release(serving.table, slot);
    close(static_cast<int>(slot));
}

bool fatal_read_error(long got) {
    // Reads errno, so it must be called straight after the receive, before another call can change
    // it.
    return got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
}

long receive(server& serving, std::uint32_t slot) {
    return recv(static_cast<int>(slot), serving.read_block.data(), serving.read_block.size(), MSG_DONTWAIT);
}

void open_dialogue(server& serving, std::uint32_t slot, std::string_view input, std::int64_t now_ms) {
    send_output(serving, slot, now_ms);
    // Sending the opening may already have closed the connection. If `input` holds the whole
    // number, the answer is sent within this same call.
    if (phase_of(serving, slot) == session_phase::awaiting_number) {
        take_input(serving, slot, input, now_ms);
    }
}

void serve_event(server& serving, std::uint32_t slot, std::uint32_t events, std::int64_t now_ms) {
    // A hang-up or an error counts as readable so that the next read meets it and closes the
    // connection; ignored, it would be reported again and again.
    const bool readable = (events & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0;
    switch (phase_of(serving, slot)) {
    case session_phase::awaiting_number:
        if ((events & EPOLLOUT) != 0) {
            send_output(serving, slot, now_ms);
        }
        if (readable && phase_of(serving, slot) == session_phase::awaiting_number) {
            read_number(serving, slot, now_ms);
        }
        break;
    case session_phase::answering:
        send_output(serving, slot, now_ms);
        break;
    case session_phase::lingering:
        throw_away_input(serving, slot);
        break;
    case session_phase::awaiting_header:   // taken in by admitting
    case session_phase::awaiting_request:  // on a web listener only
    case session_phase::free:              // closed earlier in this turn
        break;
    }
}

void close_overdue(server& serving, std::int64_t now_ms) {
    for (const session_phase which : phases_with_deadlines) {
        const std::int64_t length = phase_length_ms(which);
        // Connections in one phase share one length, so the first that is not overdue ends the
        // search. Closing takes the slot out of the phase, which brings up the next longest. A
        // number awaited since 1000 falls due at 61000, that millisecond included.
        for (std::uint32_t slot = longest_in(serving.table, which);
             slot != no_connection && serving.table.slots[slot].phase_began_ms + length <= now_ms;
             slot = longest_in(serving.table, which)) {
            count_one(serving.counters.deadlines, which);
            if (which == session_phase::awaiting_header) {
                log_line(serving.log, log_kind::header_refused, now_ms,
                         "closed a connection from %s: its PROXY header was not complete within the time allowed",
                         source_name(serving.sessions[slot].peer).text.data());
            }
            close_connection(serving, slot);
        }
    }
}

std::int64_t next_deadline_ms(const server& serving) {
    std::int64_t due = -1;
    for (const session_phase which : phases_with_deadlines) {
        const std::uint32_t slot = longest_in(serving.table, which);
        // A moment on the clock, not a time to wait. A number awaited since 10000 is due at 70000
        // and an answer begun at 62000 at 72000, so 70000 is returned.
        const std::int64_t moment =
            slot == no_connection ? -1 : serving.table.slots[slot].phase_began_ms + phase_length_ms(which);
        if (moment >= 0 && (due < 0 || moment < due)) {
            due = moment;
        }
    }
    return due;
}
