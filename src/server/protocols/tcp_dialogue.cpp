/*
 * Runs the number dialogue over a plain TCP connection. Input goes through take_input to the
 * scanner, and reply_to turns the scanner's state into the session's phase; dialogue_output works
 * out from the same state and two flags what is still to be sent. round_sent sets those flags, so
 * it must follow a round that was written whole.
 */
#include "tcp_dialogue.hpp"

#include <memory>

#include "counters.hpp"
#include "dialogue.hpp"
#include "read_selection.hpp"

namespace {

struct dialogue_state {
    selection_scanner scanner;
    bool opening_sent = false;
    bool answer_sent = false;
};

dialogue_state& state_of(protocol_call call) {
    return own_state<dialogue_state>(call);
}

// The scanner alone decides: until it has finished, the session waits; afterwards the reply is
// done and carries the kind of answer.
protocol_reply reply_to(const dialogue_state& dialogue) {
    if (!dialogue.scanner.finished) {
        return {.phase = session_phase::awaiting_number};
    }
    const answer_kind answer = kind_of_answer(scanned_selection(dialogue.scanner));
    return {session_phase::answering, true, close_reason::answered, answer};
}

protocol_reply open_dialogue(protocol_call call) {
    return reply_to(*std::construct_at(&state_of(call)));
}

// The end of the input ends the number.
protocol_reply take_input(protocol_call call, std::span<char> bytes, bool finished) {
    dialogue_state& dialogue = state_of(call);
    // Bytes that come together with the end of input are scanned first, so that they still count
    // towards the number.
    scan_selection(dialogue.scanner, std::string_view(bytes.data(), bytes.size()));
    if (finished) {
        end_of_selection_input(dialogue.scanner);
    }
    return reply_to(dialogue);
}

output_pieces dialogue_output(protocol_call call) {
    const dialogue_state& dialogue = state_of(call);
    output_pieces out;
    // If the number is in before the opening has gone, one round carries both, the opening first.
    if (!dialogue.opening_sent) {
        out.add(opening);
    }
    if (dialogue.scanner.finished && !dialogue.answer_sent) {
        out.add(answer_to(scanned_selection(dialogue.scanner)));
    }
    return out;
}

void round_sent(protocol_call call) {
    dialogue_state& dialogue = state_of(call);
    dialogue.opening_sent = true;
    // False while the scanner is unfinished, so a round with the opening alone leaves the answer
    // still to be sent.
    dialogue.answer_sent = dialogue.scanner.finished;
}

}  // namespace

constexpr protocol_handler tcp_dialogue_handler = {
    .first_phase = session_phase::awaiting_number,
    .phases = phases_of({session_phase::awaiting_number, session_phase::answering, session_phase::lingering}),
    .finds_faults = false,
    .held_apart = std::nullopt,
    .bytes_per_connection = sizeof(dialogue_state),
    .shared_bytes = 0,
    .prepare = nullptr,
    .opened = open_dialogue,
    .take = take_input,
    .output = dialogue_output,
    .sent = round_sent,
    .closing = nullptr,  // over TCP, the bytes are a console run's and nothing more
};
