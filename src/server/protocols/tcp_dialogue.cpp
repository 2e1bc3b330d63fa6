#include "tcp_dialogue.hpp"

#include <sys/epoll.h>

#include <array>
#include <memory>

#include "connections.hpp"
#include "dialogue.hpp"

namespace {

selection_scanner& scanner_of(connection_core& core, std::uint32_t slot) {
    return state_of<selection_scanner>(core, protocol::dialogue, slot);
}

session_phase phase_of(const connection_core& core, std::uint32_t slot) {
    return core.table.slots[slot].phase;
}

// Writes what is due of the opening and, once the number is in, the answer;
// all written, the session ends, answered.
void send_output(connection_core& core, std::uint32_t slot, std::int64_t now_ms) {
    const selection_scanner& scanner = scanner_of(core, slot);
    const std::optional<std::int32_t> selection = scanned_selection(scanner);
    const std::array<std::string_view, 2> pieces = {opening,
                                                    scanner.finished ? answer_to(selection) : std::string_view()};
    switch (write_pieces(core, slot, pieces, core.records[slot].written)) {
    case written_state::failed:
        return;
    case written_state::waiting:
        watch_for(core, slot,
                  phase_of(core, slot) == session_phase::awaiting_number ? wants_input | wants_output : wants_output);
        return;
    case written_state::all:
        break;
    }
    if (phase_of(core, slot) == session_phase::answering) {
        count_answer(core, slot, selection);
        finish_output(core, slot, answered, now_ms);
    } else {
        watch_for(core, slot, wants_input);
    }
}

// Hands the scanner what came, and the end of the input once all of it has
// come; once it has the number, the session is answering.
void take_input(connection_core& core, std::uint32_t slot, std::string_view piece, std::int64_t now_ms) {
    selection_scanner& scanner = scanner_of(core, slot);
    if (!piece.empty()) {
        core.records[slot].thrown_away = static_cast<std::uint32_t>(piece.size() - scan_selection(scanner, piece));
    }
    if (core.records[slot].input_ended) {
        end_of_selection_input(scanner);  // the end of input ends the number
    }
    if (scanner.finished) {
        move_to(core, slot, session_phase::answering, now_ms);
    }
}

void read_number(connection_core& core, std::uint32_t slot, std::int64_t now_ms) {
    const long got = receive(core, slot);
    if (fatal_read_error(got)) {
        close_connection(core, slot, peer_gone);
        return;
    }
    take_input(core, slot, std::string_view(core.read_block.data(), got > 0 ? static_cast<std::size_t>(got) : 0),
               now_ms);
    if (phase_of(core, slot) == session_phase::answering) {
        send_output(core, slot, now_ms);
    }
}

void prepare_nothing(connection_core& /*core*/, const serving_options& /*options*/) {}

// What came with the connection is taken before the opening goes out: with
// the number in it, the opening and the answer go out in one write.
void open_dialogue(connection_core& core, std::uint32_t slot, std::span<char> input, std::int64_t now_ms) {
    std::construct_at(&scanner_of(core, slot));
    take_input(core, slot, std::string_view(input.data(), input.size()), now_ms);
    send_output(core, slot, now_ms);
}

void serve_dialogue(connection_core& core, std::uint32_t slot, std::uint32_t events, std::int64_t now_ms) {
    if ((events & EPOLLOUT) != 0 || phase_of(core, slot) == session_phase::answering) {
        send_output(core, slot, now_ms);  // answering, what comes waits for the lingering close
    } else {
        read_number(core, slot, now_ms);
    }
}

std::string_view close_dialogue(connection_core& /*core*/, std::uint32_t /*slot*/, close_reason /*reason*/) {
    return {};  // over TCP, the bytes are a console run's and nothing more
}

}  // namespace

constexpr protocol_handler tcp_dialogue_handler = {
    .first_phase = session_phase::awaiting_number,
    .slots_apart = 0,
    .bytes_per_slot = sizeof(selection_scanner),
    .shared_bytes = 0,
    .prepare = prepare_nothing,
    .opened = open_dialogue,
    .ready = serve_dialogue,
    .closing = close_dialogue,
};
