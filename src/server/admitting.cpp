#include "admitting.hpp"

#include <sys/epoll.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <string_view>

#include "admission.hpp"
#include "server.hpp"
#include "web_session.hpp"

namespace {

// A session's first phase once its client is known: in a browser its
// request comes first.
session_phase first_phase(const server& serving, std::uint32_t slot) {
    return serving.sessions[slot].speaks == protocol::web ? session_phase::awaiting_request
                                                          : session_phase::awaiting_number;
}

void open_session(server& serving, std::uint32_t slot, std::string_view input, std::int64_t now_ms) {
    if (serving.sessions[slot].speaks == protocol::web) {
        // What came with the header lies in the read block: its bytes are
        // the web session's to unmask where they lie.
        const auto offset = static_cast<std::size_t>(input.data() - serving.read_block.data());
        open_web_session(serving, slot,
                         input.empty() ? std::span<char>() : serving.read_block.subspan(offset, input.size()), now_ms);
    } else {
        open_dialogue(serving, slot, input, now_ms);
    }
}

// Counts and logs a connection refused for `why`, from `client`.
void tell_refusal(server& serving, refusal why, const std::optional<ip_address>& client, std::int64_t now_ms) {
    count_one(serving.counters.refused, why);
    const network_name source = source_name(client);
    switch (why) {
    case refusal::source_limit:
        log_line(serving.log, log_kind::source_limit, now_ms,
                 "closed a connection from %s at once at the per-source limit: it already holds %" PRIu32 " sessions",
                 source.text.data(), max_sessions_per_source);
        break;
    case refusal::untrusted:
        log_line(serving.log, log_kind::untrusted, now_ms,
                 "closed a connection from %s at once: not from a trusted balancer (--proxy-from)", source.text.data());
        break;
    case refusal::header_invalid:
    case refusal::header_not_served:
    case refusal::header_cut_short:
        log_line(serving.log, log_kind::header_refused, now_ms, "closed a connection from %s: %s", source.text.data(),
                 why == refusal::header_invalid      ? "its PROXY header is not valid"
                 : why == refusal::header_not_served ? "its PROXY header stands for a UDP or UNIX-domain client, "
                                                       "which is not served"
                                                     : "it ended before its PROXY header did");
        break;
    case refusal::no_room_before_header:
        log_line(serving.log, log_kind::header_pending, now_ms,
                 "closed a connection from %s at once: its PROXY header is not yet complete, and every connection "
                 "slot holds a session whose client is known",
                 source.text.data());
        break;
    case refusal::made_room:
    case refusal::no_descriptor:
    case refusal::cannot_watch:
        break;  // told where they happen
    }
}

// Closes the connection on `slot` so that a newcomer, judged fit to be
// served, can be taken in.
void close_to_make_room(server& serving, std::uint32_t slot, std::int64_t now_ms) {
    const std::uint32_t group = serving.table.slots[slot].group;
    const group_entry& counted = serving.table.groups[group];
    room_level level = room_level::lingering;
    if (serving.table.slots[slot].phase == session_phase::lingering) {
        log_line(serving.log, log_kind::made_room, now_ms,
                 "every connection slot in use: closed the oldest lingering connection to make room");
    } else if (group == not_yet_known) {
        level = room_level::unknown;
        log_line(serving.log, log_kind::made_room, now_ms,
                 "every connection slot in use: closed the oldest connection still awaiting its PROXY header, of "
                 "%" PRIu32 " awaiting theirs, to make room",
                 counted.sessions);
    } else if (group == local_clients) {
        level = room_level::local;
        log_line(serving.log, log_kind::made_room, now_ms,
                 "every connection slot in use: closed the oldest session of local clients, which held %" PRIu32
                 ", to make room",
                 counted.sessions);
    } else {
        const group_entry& widest = serving.table.groups[widest_group_of(serving.table, slot)];
        level = is_ipv4(widest.name.address) ? room_level::ipv4_16 : room_level::ipv6_32;
        log_line(serving.log, log_kind::made_room, now_ms,
                 "every connection slot in use: closed the oldest session of %s, which held %" PRIu32
                 ", within %s, which held %" PRIu32 ", to make room",
                 name_of(counted.name).text.data(), counted.sessions, name_of(widest.name).text.data(),
                 widest.sessions);
    }
    count_one(serving.counters.refused, refusal::made_room);
    count_one(serving.counters.room_made, level);
    close_connection(serving, slot);
}

// Takes a newcomer in as admission judges: known, it counts toward
// `client` and its dialogue opens with `input`; not yet known, it awaits
// its header.
void take_in_newcomer(server& serving, std::uint32_t slot, const std::optional<ip_address>& client, bool known,
                      bool full, std::string_view input, std::int64_t now_ms) {
    const admission judged = judge_newcomer(serving.table, client, known, full);
    if (judged.is == admission::verdict::refuse) {
        tell_refusal(serving, judged.why, known ? client : serving.sessions[slot].peer, now_ms);
        close(static_cast<int>(slot));
        return;
    }
    if (const int failure = watch(serving.loop, static_cast<int>(slot), EPOLLIN, {source_kind::connection, slot});
        failure != 0) {
        tell_unwatched(serving, known ? client : serving.sessions[slot].peer, failure, now_ms);
        close(static_cast<int>(slot));
        return;
    }
    serving.sessions[slot].watching = wants_input;
    if (judged.is == admission::verdict::make_room) {
        close_to_make_room(serving, judged.closing, now_ms);
    }
    if (known) {
        take_in(serving.table, slot, client, first_phase(serving, slot), now_ms);
        open_session(serving, slot, input, now_ms);
    } else {
        take_in_unknown(serving.table, slot, now_ms);
    }
}

// What reading a PROXY header has come to.
struct header_progress {
    bool complete = false;  // the header is read and valid
    bool refused = false;   // the connection is to be closed, and was counted so
    ip_address client{};    // once complete: whom the session counts toward
    std::string_view rest;  // once complete: what came after it
};

constexpr header_progress header_refused{.complete = false, .refused = true, .client = {}, .rest = {}};

// Reads what has come of the header of the connection on `slot`, and
// counts and logs a header refused.
header_progress read_header(server& serving, std::uint32_t slot, std::int64_t now_ms) {
    proxy_header_reader& reader = serving.headers[slot];
    const std::optional<ip_address>& peer = serving.sessions[slot].peer;
    const long got = receive(serving, slot);
    if (got < 0 && !fatal_read_error(got)) {
        return {};
    }
    if (got <= 0) {
        // One that ends before its first byte is a health check, no fault.
        if (reader.now != proxy_header_reader::stage::first_byte) {
            tell_refusal(serving, refusal::header_cut_short, peer, now_ms);
        }
        return header_refused;
    }
    const std::string_view piece(serving.read_block.data(), static_cast<std::size_t>(got));
    const std::size_t used = read_proxy_header(reader, piece);
    switch (reader.verdict) {
    case proxy_verdict::incomplete:
        return {};
    case proxy_verdict::invalid:
    case proxy_verdict::not_served:
        tell_refusal(serving,
                     reader.verdict == proxy_verdict::invalid ? refusal::header_invalid : refusal::header_not_served,
                     peer, now_ms);
        return header_refused;
    case proxy_verdict::client:
    case proxy_verdict::own_addresses:
        break;
    }
    // Behind a balancer every listener is a TCP one: the peer has an address.
    const ip_address client = reader.verdict == proxy_verdict::client ? reader.client : peer.value_or(ip_address{});
    return {.complete = true, .client = client, .rest = piece.substr(used)};
}

}  // namespace

// Behind a balancer: nothing is written before a complete, valid header,
// and only then does the session count toward the client it names.
void go_on_reading_header(server& serving, std::uint32_t slot, std::int64_t now_ms) {
    const header_progress progress = read_header(serving, slot, now_ms);
    if (progress.refused) {
        close_connection(serving, slot);
    } else if (progress.complete) {
        if (judge_identified(serving.table, progress.client).is == admission::verdict::refuse) {
            tell_refusal(serving, refusal::source_limit, progress.client, now_ms);
            close_connection(serving, slot);
            return;
        }
        identify(serving.table, slot, progress.client, first_phase(serving, slot), now_ms);
        open_session(serving, slot, progress.rest, now_ms);
    }
}

void welcome_player(server& serving, protocol speaks, int descriptor, const std::optional<ip_address>& peer, bool full,
                    std::int64_t now_ms) {
    const auto slot = static_cast<std::uint32_t>(descriptor);
    serving.sessions[slot] = {};
    serving.sessions[slot].accepted_us = monotonic_us();
    serving.sessions[slot].speaks = speaks;
    serving.sessions[slot].peer = peer;
    if (!serving.expects_header) {
        take_in_newcomer(serving, slot, peer, true, full, {}, now_ms);
        return;
    }
    if (!peer || !is_trusted(serving.options, *peer)) {
        tell_refusal(serving, refusal::untrusted, peer, now_ms);
        close(descriptor);
        return;
    }
    // A balancer sends its header as the connection opens, so it is usually
    // here already: read it at once.
    serving.headers[slot] = {};
    const header_progress progress = read_header(serving, slot, now_ms);
    if (progress.refused) {
        close(descriptor);
        return;
    }
    take_in_newcomer(serving, slot, progress.client, progress.complete, full, progress.rest, now_ms);
}
