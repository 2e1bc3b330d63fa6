#include "admitting.hpp"

#include <cinttypes>
#include <span>
#include <string_view>

#include "admission.hpp"
#include "serving.hpp"
#include "taking_in.hpp"

namespace {

// Logs a connection refused for `why`, from `client`; the core counts it.
void tell_refusal(serving_state& serving, refusal why, const std::optional<ip_address>& client, std::int64_t now_ms) {
    server_log& log = serving.core.log;
    const network_name source = source_name(client);
    switch (why) {
    case refusal::source_limit:
        log_line(log, log_kind::source_limit, now_ms,
                 "closed a connection from %s at once at the per-source limit: it already holds %" PRIu32 " sessions",
                 source.text.data(), max_sessions_per_source);
        break;
    case refusal::untrusted:
        log_line(log, log_kind::untrusted, now_ms,
                 "closed a connection from %s at once: not from a trusted balancer (--proxy-from)", source.text.data());
        break;
    case refusal::header_invalid:
    case refusal::header_not_served:
    case refusal::header_cut_short:
        log_line(log, log_kind::header_refused, now_ms, "closed a connection from %s: %s", source.text.data(),
                 why == refusal::header_invalid      ? "its PROXY header is not valid"
                 : why == refusal::header_not_served ? "its PROXY header stands for a UDP or UNIX-domain client, "
                                                       "which is not served"
                                                     : "it ended before its PROXY header did");
        break;
    case refusal::no_room_before_header:
        log_line(log, log_kind::header_pending, now_ms,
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
void close_to_make_room(serving_state& serving, std::uint32_t slot, std::int64_t now_ms) {
    connection_core& core = serving.core;
    const network_counts& networks = core.table.networks;
    const std::uint32_t group = networks.links[slot].group;
    const group_entry& counted = networks.groups[group];
    room_level level = room_level::lingering;
    if (core.table.slots[slot].phase == session_phase::lingering) {
        log_line(core.log, log_kind::made_room, now_ms,
                 "every connection slot in use: closed the oldest lingering connection to make room");
    } else if (group == not_yet_known) {
        level = room_level::unknown;
        log_line(core.log, log_kind::made_room, now_ms,
                 "every connection slot in use: closed the oldest connection still awaiting its PROXY header, of "
                 "%" PRIu32 " awaiting theirs, to make room",
                 counted.sessions);
    } else if (group == local_clients) {
        level = room_level::local;
        log_line(core.log, log_kind::made_room, now_ms,
                 "every connection slot in use: closed the oldest session of local clients, which held %" PRIu32
                 ", to make room",
                 counted.sessions);
    } else {
        const group_entry& widest = networks.groups[widest_group_of(networks, slot)];
        level = is_ipv4(widest.name.address) ? room_level::ipv4_16 : room_level::ipv6_32;
        log_line(core.log, log_kind::made_room, now_ms,
                 "every connection slot in use: closed the oldest session of %s, which held %" PRIu32
                 ", within %s, which held %" PRIu32 ", to make room",
                 name_of(counted.name).text.data(), counted.sessions, name_of(widest.name).text.data(),
                 widest.sessions);
    }
    count_one(core.counters.room_made, level);
    close_connection(core, slot, refused_for(refusal::made_room));
}

// What a newcomer opens with: what came with its PROXY header, or what it
// has sent by now, read at once.
struct newcomer_input {
    std::span<char> came;
    bool read_at_once = false;
};

// Takes a newcomer in as admission judges: known, it counts toward
// `client` and opens with its input; not yet known, it awaits its header.
void take_in_newcomer(serving_state& serving, std::uint32_t slot, const std::optional<ip_address>& client, bool known,
                      bool full, newcomer_input input, std::int64_t now_ms) {
    connection_core& core = serving.core;
    const admission judged = judge_newcomer(core.table, client, known, full);
    if (judged.is == admission::verdict::refuse) {
        tell_refusal(serving, judged.why, known ? client : core.records[slot].peer, now_ms);
        close_untaken(core, static_cast<int>(slot), core.records[slot].speaks, refused_for(judged.why));
        return;
    }
    if (judged.is == admission::verdict::make_room) {
        close_to_make_room(serving, judged.closing, now_ms);
    }
    if (known) {
        open_connection(core, slot, client, input.read_at_once ? read_at_once(core, slot) : input.came, now_ms);
    } else {
        await_header(core, slot, now_ms);
        watch_for(core, slot, wants_input);
    }
}

// What reading a PROXY header has come to.
struct header_progress {
    bool complete = false;                // the header is read and valid
    std::optional<close_reason> closing;  // the connection is to be closed, for this reason
    ip_address client{};                  // once complete: whom the session counts toward
    std::span<char> rest;                 // once complete: what came after it, in the read block
};

// Reads what has come of the header of the connection on `slot`, and
// logs a header refused.
header_progress read_header(serving_state& serving, std::uint32_t slot, std::int64_t now_ms) {
    connection_core& core = serving.core;
    proxy_header_reader& reader = serving.headers[slot];
    const std::optional<ip_address>& peer = core.records[slot].peer;
    const long got = receive(core, slot);
    if (got < 0 && !fatal_read_error(got)) {
        return {};
    }
    const auto refused = [&](refusal why) {
        tell_refusal(serving, why, peer, now_ms);
        return header_progress{.complete = false, .closing = refused_for(why), .client = {}, .rest = {}};
    };
    if (got <= 0) {
        // One that ends before its first byte is a health check, no fault.
        return reader.now == proxy_header_reader::stage::first_byte
                   ? header_progress{.complete = false, .closing = peer_gone, .client = {}, .rest = {}}
                   : refused(refusal::header_cut_short);
    }
    const std::span<char> piece = core.read_block.first(static_cast<std::size_t>(got));
    const std::size_t used = read_proxy_header(reader, std::string_view(piece.data(), piece.size()));
    switch (reader.verdict) {
    case proxy_verdict::incomplete:
        return {};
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
    return {.complete = true, .closing = std::nullopt, .client = client, .rest = piece.subspan(used)};
}

}  // namespace

// Behind a balancer: nothing is written before a complete, valid header,
// and only then does the session count toward the client it names.
void go_on_reading_header(serving_state& serving, std::uint32_t slot, std::int64_t now_ms) {
    connection_core& core = serving.core;
    const header_progress progress = read_header(serving, slot, now_ms);
    if (progress.closing) {
        close_connection(core, slot, *progress.closing);
    } else if (progress.complete) {
        if (judge_identified(core.table, progress.client).is == admission::verdict::refuse) {
            tell_refusal(serving, refusal::source_limit, progress.client, now_ms);
            close_connection(core, slot, refused_for(refusal::source_limit));
            return;
        }
        open_connection(core, slot, progress.client, progress.rest, now_ms);
    }
}

void welcome_player(serving_state& serving, protocol speaks, int descriptor, const std::optional<ip_address>& peer,
                    bool full, bool in_batches, std::int64_t now_ms) {
    connection_core& core = serving.core;
    const auto slot = static_cast<std::uint32_t>(descriptor);
    begin_record(core, slot, speaks, peer);
    if (!serving.expects_header) {
        take_in_newcomer(serving, slot, peer, true, full, {.came = {}, .read_at_once = in_batches}, now_ms);
        return;
    }
    if (!peer || !is_trusted(serving.options, *peer)) {
        tell_refusal(serving, refusal::untrusted, peer, now_ms);
        close_untaken(core, descriptor, speaks, refused_for(refusal::untrusted));
        return;
    }
    // A balancer sends its header as the connection opens, so it is usually
    // here already: read it at once.
    serving.headers[slot] = {};
    const header_progress progress = read_header(serving, slot, now_ms);
    if (progress.closing) {
        close_untaken(core, descriptor, speaks, *progress.closing);
        return;
    }
    take_in_newcomer(serving, slot, progress.client, progress.complete, full, {.came = progress.rest}, now_ms);
}
