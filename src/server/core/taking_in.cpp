#include "taking_in.hpp"

#include "event_loop.hpp"

std::uint32_t players_held(const connection_core& core) {
    std::uint32_t apart = 0;
    for (std::size_t speaks = 0; speaks < protocols; ++speaks) {
        if (handler_of(core, static_cast<protocol>(speaks)).slots_apart > 0) {
            for (const std::uint32_t held : core.counters.held[speaks]) {
                apart += held;
            }
        }
    }
    return core.table.in_use - apart;
}

void begin_record(connection_core& core, std::uint32_t slot, protocol speaks, const std::optional<ip_address>& peer) {
    core.records[slot] = {};
    core.records[slot].accepted_us = monotonic_us();
    core.records[slot].speaks = speaks;
    core.records[slot].peer = peer;
}

void await_header(connection_core& core, std::uint32_t slot, std::int64_t now_ms) {
    take_in_unknown(core.table, slot, now_ms);
    ++held_in(core, slot);
    note_deadline(core, session_phase::awaiting_header, now_ms);
}

void open_connection(connection_core& core, std::uint32_t slot, const std::optional<ip_address>& client,
                     std::span<char> input, std::int64_t now_ms) {
    const protocol_handler& handler = handler_of(core, core.records[slot].speaks);
    if (core.table.slots[slot].phase == session_phase::awaiting_header) {
        --held_in(core, slot);
        identify(core.table, slot, client.value_or(ip_address{}), handler.first_phase, now_ms);
    } else if (handler.slots_apart == 0) {
        take_in(core.table, slot, client, handler.first_phase, now_ms);
    } else {
        take_in_apart(core.table, slot, handler.first_phase, now_ms);
    }
    ++held_in(core, slot);
    note_deadline(core, handler.first_phase, now_ms);
    handler.opened(core, slot, input, now_ms);
}

std::span<char> read_at_once(connection_core& core, std::uint32_t slot) {
    const long got = receive(core, slot);
    return core.read_block.first(got > 0 ? static_cast<std::size_t>(got) : 0);
}
