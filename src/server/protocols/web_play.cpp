/*
 * Holds the number dialogue inside WebSocket frames. begin_play prepares the handshake;
 * take_frames then unpacks each piece, feeds its data to the scanner and decides the answer, the
 * close frame and any pong. play_output builds a round from what is decided but not yet counted in
 * parts_sent, and play_sent counts it once it is written whole. The first end to be decided
 * stands, whatever comes later.
 */
#include "web_play.hpp"

#include <algorithm>

#include "counters.hpp"
#include "dialogue.hpp"

namespace {

constexpr std::string_view handshake_end = "\r\n\r\n";
constexpr frame_head opening_head = head_of_frame(opcode_text, opening.size());

// The close code that says `reason`; a protocol fault says which itself.
std::uint16_t close_code_for(close_reason reason) {
    // The first test that holds gives the code, so their order matters if a reason falls under
    // more than one.
    return reason == close_reason::server_stopping  ? 1001                  // going away
           : is_refusal(reason)                     ? 1013                  // try again later
           : reason == close_reason::protocol_fault ? close_protocol_error  // what broke
           : is_deadline(reason)                    ? 1008                  // a policy
                                                    : close_normal;
}

// The close frame of `code`, its reason the words of `reason`.
void make_close_frame(web_play& play, close_reason reason, std::uint16_t code) {
    const std::string_view words = label_of(reason);
    // Four bytes go to the frame's head and the code. Words that do not fit are cut, which holds
    // the payload, code included, to longest_control_payload.
    const std::size_t length = std::min(words.size(), play.close_frame.size() - 4);
    play.close_frame[0] = static_cast<char>(0x80U | opcode_close);
    // The payload is the two bytes of the code and the words. Code 1000 is sent as 0x03 0xe8; with
    // eight bytes of words this length is 10 and the whole frame 12 bytes.
    play.close_frame[1] = static_cast<char>(2 + length);
    play.close_frame[2] = static_cast<char>(code >> 8U);
    play.close_frame[3] = static_cast<char>(code & 0xffU);
    std::copy_n(words.begin(), length, play.close_frame.begin() + 4);
    play.close_length = static_cast<std::uint8_t>(4 + length);
}

// The end is decided, once: its close frame follows what is there.
void decide(web_play& play, close_reason reason, std::uint16_t code) {
    // Keeps the reason and frame of the first decision. A client's close that arrives in the same
    // piece as the number does not turn an answered session into peer_gone.
    if (!play.closing) {
        play.closing = true;
        play.reason = reason;
        make_close_frame(play, reason, code);
    }
}

void answer(web_play& play) {
    play.answered = true;
    play.answer_head = head_of_frame(opcode_text, answer_to(scanned_selection(play.scanner)).size());
    decide(play, close_reason::answered, close_normal);
}

// The pong of the last ping read whole.
void make_pong(web_play& play) {
    frame_reader& frames = play.frames;
    // Cleared here so that one ping gets one pong. A ping read before this overwrites the one
    // waiting, and only the later is answered.
    frames.pong_due = false;
    const frame_head head = head_of_frame(opcode_pong, frames.ping_length);
    std::ranges::copy(head.view(), play.pong.begin());
    std::ranges::copy(std::span(frames.ping).first(frames.ping_length), play.pong.begin() + head.length);
    play.pong_length = static_cast<std::uint8_t>(head.length + frames.ping_length);
}

std::uint8_t parts_decided(const web_play& play) {
    // Closing counts as all three parts even when there was no answer: play_output then skips the
    // second, as it tests `answered` too.
    return play.closing ? 3 : play.answered ? 2 : 1;
}

}  // namespace

void begin_play(web_play& play, const websocket_accept& accept) {
    // The array is sized for exactly these three pieces, so the copies fill it to its last byte.
    auto* end = std::ranges::copy(handshake_start, play.handshake.begin()).out;
    end = std::ranges::copy(accept, end).out;
    std::ranges::copy(handshake_end, end);
}

protocol_reply take_frames(web_play& play, std::span<char> bytes, bool finished) {
    const frames_read read = read_frames(play.frames, bytes);
    // read_frames has moved the unmasked data to the front of `bytes`, so the first read.data
    // bytes are the input. Once the answer is decided, later data is dropped.
    if (!play.answered && read.data > 0) {
        scan_selection(play.scanner, std::string_view(bytes.data(), read.data));
    }
    if (!play.scanner.finished && finished) {
        end_of_selection_input(play.scanner);
    }
    // The character the number stopped at is whole before it is answered:
    // text that is no UTF-8 is no input.
    if (play.scanner.finished && !play.closing && (play.frames.utf8.needed == 0 || finished)) {
        answer(play);
    }
    switch (play.frames.verdict) {
    case frames_verdict::reading:
        break;
    case frames_verdict::closed:
        decide(play, close_reason::peer_gone, close_normal);
        break;
    case frames_verdict::protocol_error:
        decide(play, close_reason::protocol_fault, close_protocol_error);
        break;
    case frames_verdict::not_utf8:
        decide(play, close_reason::protocol_fault, close_not_utf8);
        break;
    }
    // A pong goes at once when nothing else is going out, just before the
    // close frame just decided, or else at the start of the next round.
    const bool nothing_going = !play.pong_first && play.parts_sent == parts_decided(play);
    if (play.frames.pong_due && !play.pong_first && (nothing_going || play.closing)) {
        make_pong(play);
        (play.closing ? play.pong_before_close : play.pong_first) = true;
    }
    if (!play.closing) {
        return {.phase = session_phase::awaiting_number};
    }
    const answer_kind answer = kind_of_answer(scanned_selection(play.scanner));
    return {session_phase::answering, true, play.reason, play.answered ? std::optional(answer) : std::nullopt};
}

// Changes nothing, so until play_sent is called the same state gives the same round again.
output_pieces play_output(const web_play& play) {
    output_pieces out;
    if (play.pong_first) {
        out.add({play.pong.data(), play.pong_length});
    }
    if (play.parts_sent < 1) {
        out.add({play.handshake.data(), play.handshake.size()});
        out.add(opening_head.view());
        out.add(opening);
    }
    if (play.answered && play.parts_sent < 2) {
        out.add(play.answer_head.view());
        out.add(answer_to(scanned_selection(play.scanner)));
    }
    if (play.closing && play.parts_sent < 3) {
        if (play.pong_before_close) {
            out.add({play.pong.data(), play.pong_length});
        }
        out.add({play.close_frame.data(), play.close_length});
    }
    return out;
}

void play_sent(web_play& play) {
    play.parts_sent = parts_decided(play);
    play.pong_first = false;
    play.pong_before_close = false;
    // A ping that came while the round was going out gets its pong at the start of the next one.
    if (play.frames.pong_due && !play.closing) {
        make_pong(play);
        play.pong_first = true;
    }
}

std::string_view close_play(web_play& play, close_reason reason, bool all_written) {
    // Nothing is added if the play has its own close frame, if the peer is gone, or if output was
    // cut short, where the client would take these bytes for the rest of an earlier frame.
    if (play.closing || reason == close_reason::peer_gone || !all_written) {
        return {};
    }
    make_close_frame(play, reason, close_code_for(reason));
    return {play.close_frame.data(), play.close_length};
}
