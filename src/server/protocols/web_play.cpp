#include "web_play.hpp"

#include <sys/epoll.h>

#include <algorithm>

#include "connections.hpp"
#include "dialogue.hpp"

namespace {

constexpr std::string_view handshake_start =
    "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: ";
constexpr std::string_view handshake_end = "\r\n\r\n";
constexpr frame_head opening_head = head_of_frame(opcode_text, opening.size());

constexpr std::uint16_t close_going_away = 1001;
constexpr std::uint16_t close_policy_violation = 1008;
constexpr std::uint16_t close_try_again_later = 1013;

// The close code that says `reason`; a protocol fault says which itself.
std::uint16_t close_code_for(close_reason reason) {
    switch (reason.kind) {
    case reason_kind::server_stopping:
        return close_going_away;
    case reason_kind::deadline:
        return close_policy_violation;
    case reason_kind::refused:
        return close_try_again_later;
    case reason_kind::protocol_fault:
        return close_protocol_error;
    case reason_kind::answered:
    case reason_kind::peer_gone:
        break;
    }
    return close_normal;
}

// The close frame of `code`, its reason the words of `reason`.
void make_close_frame(web_play& play, close_reason reason, std::uint16_t code) {
    const std::string_view words = label_of(reason);
    const std::size_t length = std::min(words.size(), play.close_frame.size() - 4);
    play.close_frame[0] = static_cast<char>(0x80U | opcode_close);
    play.close_frame[1] = static_cast<char>(2 + length);
    play.close_frame[2] = static_cast<char>(code >> 8U);
    play.close_frame[3] = static_cast<char>(code & 0xffU);
    std::copy_n(words.begin(), length, play.close_frame.begin() + 4);
    play.close_length = static_cast<std::uint8_t>(4 + length);
}

// The output as it stands, in pieces whose order and content never change
// once written: what is decided later only adds pieces at the end, the
// close frame last.
std::array<std::string_view, 8> output_of(const web_play& play) {
    const std::string_view answer = play.answered ? answer_to(scanned_selection(play.scanner)) : std::string_view();
    return {handshake_start, std::string_view(play.accept.data(), play.accept.size()),
            handshake_end,   opening_head.view(),
            opening,         play.answered ? play.answer_head.view() : std::string_view(),
            answer,          std::string_view(play.close_frame.data(), play.close_length)};
}

// The end is decided: its close frame follows what is there.
void decide(connection_core& core, std::uint32_t slot, web_play& play, close_reason reason, std::uint16_t code,
            std::int64_t now_ms) {
    if (!play.closing) {
        play.closing = true;
        play.reason = reason;
        make_close_frame(play, reason, code);
    }
    if (core.table.slots[slot].phase == session_phase::awaiting_number) {
        move_to(core, slot, session_phase::answering, now_ms);
    }
}

// Writes what is due: the output in order, and a pong between frames; all
// written with the close frame, the session ends for its reason.
void send_play(connection_core& core, std::uint32_t slot, web_play& play, std::int64_t now_ms) {
    std::uint32_t& written = core.records[slot].written;
    for (;;) {
        const std::array<std::string_view, 1> pong = {std::string_view(play.pong.data(), play.pong_length)};
        const written_state pong_went = write_pieces(core, slot, pong, play.pong_written);
        if (pong_went != written_state::all) {
            if (pong_went == written_state::waiting) {
                watch_for(core, slot, wants_input | wants_output);
            }
            return;
        }
        // A pong goes before the close frame, which nothing follows: a ping
        // read once the close frame has begun gets none.
        const std::array<std::string_view, 8> pieces = output_of(play);
        const std::span<const std::string_view> before_close = std::span(pieces).first(pieces.size() - 1);
        play.frames.pong_due = play.frames.pong_due && written <= total_of(before_close);
        const std::span<const std::string_view> due = play.frames.pong_due ? before_close : std::span(pieces);
        const written_state went = write_pieces(core, slot, due, written);
        if (went != written_state::all) {
            if (went == written_state::waiting) {
                watch_for(core, slot, wants_input | wants_output);
            }
            return;
        }
        if (!play.frames.pong_due) {
            break;
        }
        play.frames.pong_due = false;
        const frame_head head = head_of_frame(opcode_pong, play.frames.ping_length);
        std::ranges::copy(head.view(), play.pong.begin());
        std::ranges::copy(std::span(play.frames.ping).first(play.frames.ping_length), play.pong.begin() + head.length);
        play.pong_length = static_cast<std::uint8_t>(head.length + play.frames.ping_length);
        play.pong_written = 0;
    }
    if (!play.closing) {
        watch_for(core, slot, wants_input);
        return;
    }
    if (play.answered) {
        count_answer(core, slot, scanned_selection(play.scanner));
    }
    finish_output(core, slot, play.reason, now_ms);
}

// The client's frames: their data is the input, and its number decides the
// answer.
void take_frames(connection_core& core, std::uint32_t slot, web_play& play, std::span<char> bytes,
                 std::int64_t now_ms) {
    if (play.frames.verdict != frames_verdict::reading) {
        return;
    }
    const frames_read read = read_frames(play.frames, bytes);
    if (!play.answered && read.data > 0) {
        scan_selection(play.scanner, std::string_view(bytes.data(), read.data));
        if (play.scanner.finished) {
            play.answered = true;
            play.answer_head = head_of_frame(opcode_text, answer_to(scanned_selection(play.scanner)).size());
            decide(core, slot, play, answered, close_normal, now_ms);
        }
    }
    switch (play.frames.verdict) {
    case frames_verdict::reading:
        break;
    case frames_verdict::closed:
        decide(core, slot, play, peer_gone, close_normal, now_ms);
        break;
    case frames_verdict::protocol_error:
        decide(core, slot, play, protocol_fault, close_protocol_error, now_ms);
        break;
    case frames_verdict::too_big:
        decide(core, slot, play, protocol_fault, close_too_big, now_ms);
        break;
    }
}

void read_frames_in(connection_core& core, std::uint32_t slot, web_play& play, std::int64_t now_ms) {
    const long got = receive(core, slot);
    if (got == 0 || fatal_read_error(got)) {
        close_connection(core, slot, peer_gone);  // gone without a close frame
    } else if (got > 0) {
        take_frames(core, slot, play, core.read_block.first(static_cast<std::size_t>(got)), now_ms);
        send_play(core, slot, play, now_ms);
    }
}

}  // namespace

void start_play(connection_core& core, std::uint32_t slot, web_play& play, std::span<char> rest, std::int64_t now_ms) {
    move_to(core, slot, session_phase::awaiting_number, now_ms);
    take_frames(core, slot, play, rest, now_ms);
    send_play(core, slot, play, now_ms);
}

void serve_play(connection_core& core, std::uint32_t slot, web_play& play, std::uint32_t events, std::int64_t now_ms) {
    if ((events & EPOLLOUT) != 0) {
        send_play(core, slot, play, now_ms);
    } else {
        read_frames_in(core, slot, play, now_ms);
    }
}

std::string_view close_play(connection_core& core, std::uint32_t slot, web_play& play, close_reason reason) {
    const std::array<std::string_view, 8> pieces = output_of(play);
    const bool between_frames = core.records[slot].written == total_of(pieces) && play.pong_written == play.pong_length;
    if (play.closing || reason.kind == reason_kind::peer_gone || !between_frames) {
        return {};
    }
    make_close_frame(play, reason, close_code_for(reason));
    return {play.close_frame.data(), play.close_length};
}
