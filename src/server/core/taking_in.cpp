/*
 * Turns a connection just accepted into an open one, in one step or several. first_look() starts
 * the slot's record, reads what has come and reports it as a newcomer; once that is judged,
 * take_in() opens the connection or leaves it waiting for the rest of its header.
 * go_on_reading_header() takes what arrives later, until the header is complete or refused. The
 * reader kept for the slot in core.headers carries a half-read header from one call to the next.
 */
#include "taking_in.hpp"

#include "admission.hpp"
#include "event_loop.hpp"

namespace {

// What has come of the header of the connection on `slot`; a header
// refused is logged.
newcomer header_read(connection_core& core, std::uint32_t slot, const arrival& came, std::int64_t now_ms) {
    proxy_header_reader& reader = core.headers[slot];
    const std::optional<ip_address>& peer = core.records[slot].peer;
    const auto closed = [&](close_reason reason) { return newcomer{peer, false, reason, {}, false}; };
    const auto refused = [&](refusal why) {
        tell_refusal(core, why, peer, now_ms);
        return closed(refused_for(why));
    };
    if (came.is == arrival::kind::gone) {
        return closed(close_reason::peer_gone);
    }
    // The reader resumes where the last arrival left it; `used` counts only bytes of this arrival.
    const std::size_t used = read_proxy_header(reader, std::string_view(came.bytes.data(), came.bytes.size()));
    switch (reader.verdict) {
    case proxy_verdict::incomplete:
        if (!came.finished) {
            return {peer, false, std::nullopt, {}, false};
        }
        // One that ends before its first byte is a balancer's health check, no fault.
        return reader.now == proxy_header_reader::stage::first_byte ? closed(close_reason::peer_gone)
                                                                    : refused(refusal::header_cut_short);
    case proxy_verdict::invalid:
        return refused(refusal::header_invalid);
    case proxy_verdict::not_served:
        return refused(refusal::header_not_served);
    case proxy_verdict::client:
    case proxy_verdict::own_addresses:
        break;
    }
    // Behind a balancer every listener is a TCP one: the peer has an address.
    const ip_address client = reader.verdict == proxy_verdict::client ? reader.client : peer.value_or(ip_address{});
    // Bytes past the header are already the client's own: of 40 that came, with 28 used, the last
    // 12 go on as input.
    return {client, true, std::nullopt, came.bytes.subspan(used), came.finished};
}

}  // namespace

newcomer first_look(connection_core& core, std::uint32_t slot, protocol speaks, const std::optional<ip_address>& peer,
                    bool read_now, std::int64_t now_ms) {
    connection_record& record = core.records[slot];
    // A slot is a descriptor's number, which the system gives out again, so what an earlier
    // connection left is wiped first.
    record = {};
    record.accepted_us = monotonic_us();
    record.speaks = speaks;
    record.peer = peer;
    // A listener held apart awaits no header even behind a balancer: its peer counts as the
    // client.
    if (core.expects_header && !handler_of(core, speaks).held_apart) {
        // A balancer sends its header as the connection opens, so it is
        // usually here already.
        core.headers[slot] = {};
        return header_read(core, slot, read_in(core, slot), now_ms);
    }
    // Unread, the connection is reported as known and with no input; whatever it sent stays in the
    // socket.
    if (!read_now) {
        return {peer, true, std::nullopt, {}, false};
    }
    const arrival came = read_in(core, slot);
    const bool gone = came.is == arrival::kind::gone;
    return {peer, true, gone ? std::optional(close_reason::peer_gone) : std::nullopt, came.bytes, came.finished};
}

void take_in(connection_core& core, std::uint32_t slot, const newcomer& seen, std::int64_t now_ms) {
    if (seen.known) {
        open_connection(core, slot, seen.client, seen.input, seen.finished, now_ms);
        return;
    }
    take_in_unknown(core.table, slot, now_ms);
    ++core.counters.held[index_of(core.records[slot].speaks)][index_of(session_phase::awaiting_header)];
    note_deadline(core, session_phase::awaiting_header, now_ms);
    watch_what_waits(core, slot);
}

void go_on_reading_header(connection_core& core, std::uint32_t slot, const arrival& came, std::int64_t now_ms) {
    const newcomer seen = header_read(core, slot, came, now_ms);
    // With neither a reason to close nor a known client, the header is still incomplete: nothing
    // is done and the slot goes on waiting.
    if (seen.closing) {
        close_connection(core, slot, *seen.closing);
    } else if (seen.known && judge_identified(core.table.networks, *seen.client).is == admission::verdict::refuse) {
        // The source limit can be judged only here, since at the accept the header had not yet
        // named the client.
        tell_refusal(core, refusal::source_limit, seen.client, now_ms);
        close_connection(core, slot, refused_for(refusal::source_limit));
    } else if (seen.known) {
        open_connection(core, slot, seen.client, seen.input, seen.finished, now_ms);
    }
}
