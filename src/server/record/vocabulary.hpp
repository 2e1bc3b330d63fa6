#pragma once

// The server's words for what it does, each a closed set, the same in every
// place: in its log, in its metrics' labels, in the close frames a browser
// reads. Each set's names stand in an array as long as the set, and none
// may be empty, so that a value added without its name fails to build;
// every table kept by a set takes its size from the count beside it.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "server_log.hpp"

template <std::size_t count>
constexpr bool all_named(const std::array<std::string_view, count>& names) {
    return std::ranges::none_of(names, &std::string_view::empty);
}

// What the clients of a listener speak.
enum class protocol : std::uint8_t {
    dialogue,  // the dialogue itself, as at a terminal, after a PROXY header behind a balancer
    web,       // HTTP and WebSocket: the page, and the dialogue in a browser
    metrics,   // HTTP: the operator's scrapes of the server's counters
};
inline constexpr std::size_t protocols = static_cast<std::size_t>(protocol::metrics) + 1;
inline constexpr std::array<std::string_view, protocols> protocol_names = {"dialogue", "web", "metrics"};

// Where a connection stands, each phase of one fixed length (phase_lengths.hpp).
enum class session_phase : std::uint8_t {
    free,              // no connection
    awaiting_header,   // behind a balancer, its PROXY header
    awaiting_request,  // in a browser, the head of its HTTP request
    awaiting_number,   // the dialogue: its number
    answering,         // its answer, being written
    lingering,         // its answer written, what it still sends read and dropped until it closes
    scraping,          // a scrape, from its accept to its close
};
inline constexpr std::size_t session_phases = static_cast<std::size_t>(session_phase::scraping) + 1;
inline constexpr std::array<std::string_view, session_phases> phase_names = {
    "free", "awaiting_header", "awaiting_request", "awaiting_number", "answering", "lingering", "scraping"};

// Each way a connection is refused, or closed before its answer by the
// server's decision.
enum class refusal : std::uint8_t {
    source_limit,           // its source already held as many sessions as it may
    made_room,              // closed to make room for a newcomer
    untrusted,              // behind a balancer: a peer outside the trusted networks
    header_invalid,         // a PROXY header that is not one
    header_not_served,      // a PROXY header for a UDP or UNIX-domain client
    header_cut_short,       // the connection ended before its PROXY header did
    no_room_before_header,  // its header incomplete while every slot held a known session
    no_descriptor,          // the descriptor limit was lowered below the connections held
    cannot_watch,           // the system would not watch it (epoll: ENOMEM, or ENOSPC at its limit on watches)
};
inline constexpr std::size_t refusals = static_cast<std::size_t>(refusal::cannot_watch) + 1;

// What the log says of a refusal: its kind, and a sentence that names the
// source (%s) where it is known.
struct refusal_words {
    std::string_view name;
    log_kind told_as;
    const char* sentence;
};
inline constexpr std::array<refusal_words, refusals> refusal_table = {{
    {"source_limit", log_kind::source_limit,
     "closed a connection from %s at once at the per-source limit: it already holds 16 sessions"},
    {"made_room", log_kind::made_room, "every connection slot in use: closed the oldest %s to make room"},
    {"untrusted", log_kind::untrusted,
     "closed a connection from %s at once: not from a trusted balancer (--proxy-from)"},
    {"header_invalid", log_kind::header_refused, "closed a connection from %s: its PROXY header is not valid"},
    {"header_not_served", log_kind::header_refused,
     "closed a connection from %s: its PROXY header stands for a UDP or UNIX-domain client, which is not served"},
    {"header_cut_short", log_kind::header_refused, "closed a connection from %s: it ended before its PROXY header did"},
    {"no_room_before_header", log_kind::header_pending,
     "closed a connection from %s at once: its PROXY header is not yet complete, and every connection slot holds "
     "a session whose client is known"},
    {"no_descriptor", log_kind::no_descriptor,
     "closed a connection at once: the descriptor limit was lowered below the connections held"},
    {"cannot_watch", log_kind::cannot_watch, "closed a connection from %s at once: the system will not watch it"},
}};
static_assert(std::ranges::none_of(refusal_table, [](const refusal_words& words) {
    return words.name.empty() || words.sentence == nullptr;
}));

// Where room was made: a lingering connection, or the widest group the
// closed one counted toward (the connections not yet known, the local
// clients, an IPv4 /16, an IPv6 /32).
enum class room_level : std::uint8_t { lingering, unknown, local, ipv4_16, ipv6_32 };
inline constexpr std::size_t room_levels = static_cast<std::size_t>(room_level::ipv6_32) + 1;
inline constexpr std::array<std::string_view, room_levels> level_names = {"lingering", "not_yet_known", "local_clients",
                                                                          "ipv4_16", "ipv6_32"};

// The answers, told apart only as far as the menu does: the hidden message
// is one of the others.
enum class answer_kind : std::uint8_t { norway, xorway, andway, rebuke, other };
inline constexpr std::size_t answer_kinds = static_cast<std::size_t>(answer_kind::other) + 1;
inline constexpr std::array<std::string_view, answer_kinds> answer_names = {"norway", "xorway", "andway", "rebuke",
                                                                            "other"};

// Why a connection was closed: every connection is closed once, for one of
// these. A deadline is told by the phase that ran out, a refusal by its
// reason, each in their sets' order.
enum class close_reason : std::uint8_t {
    answered,         // its answer written whole: the dialogue's, the page (or its absence), a scrape
    peer_gone,        // its client went before its answer: it reset, or sent a close frame
    protocol_fault,   // it broke its protocol: an HTTP request refused, a WebSocket frame refused
    server_stopping,  // the server stopped, at once on a second request, or before its session began
    deadline_awaiting_header,
    deadline_awaiting_request,
    deadline_awaiting_number,
    deadline_answering,
    deadline_lingering,
    deadline_scraping,
    refused_source_limit,
    refused_made_room,
    refused_untrusted,
    refused_header_invalid,
    refused_header_not_served,
    refused_header_cut_short,
    refused_no_room_before_header,
    refused_no_descriptor,
    refused_cannot_watch,
};
inline constexpr std::size_t close_reasons = static_cast<std::size_t>(close_reason::refused_cannot_watch) + 1;
inline constexpr std::array<std::string_view, close_reasons> reason_names = {
    "answered",
    "peer_gone",
    "protocol_fault",
    "server_stopping",
    "deadline_awaiting_header",
    "deadline_awaiting_request",
    "deadline_awaiting_number",
    "deadline_answering",
    "deadline_lingering",
    "deadline_scraping",
    "refused_source_limit",
    "refused_made_room",
    "refused_untrusted",
    "refused_header_invalid",
    "refused_header_not_served",
    "refused_header_cut_short",
    "refused_no_room_before_header",
    "refused_no_descriptor",
    "refused_cannot_watch",
};
static_assert(all_named(protocol_names) && all_named(phase_names) && all_named(level_names) &&
              all_named(answer_names) && all_named(reason_names));

constexpr std::size_t index_of(auto value) {
    return static_cast<std::size_t>(value);
}

inline constexpr std::size_t first_deadline = index_of(close_reason::deadline_awaiting_header);
inline constexpr std::size_t first_refusal = index_of(close_reason::refused_source_limit);
static_assert(first_refusal - first_deadline == session_phases - 1 && close_reasons - first_refusal == refusals);

// The deadline of a phase with one (every phase but free), and a refusal.
constexpr close_reason deadline_in(session_phase which) {
    return static_cast<close_reason>(first_deadline + index_of(which) - 1);
}
constexpr close_reason refused_for(refusal why) {
    return static_cast<close_reason>(first_refusal + index_of(why));
}
constexpr bool is_deadline(close_reason reason) {
    return index_of(reason) >= first_deadline && index_of(reason) < first_refusal;
}
constexpr session_phase phase_run_out(close_reason deadline) {
    return static_cast<session_phase>(index_of(deadline) - first_deadline + 1);
}
constexpr bool is_refusal(close_reason reason) {
    return index_of(reason) >= first_refusal;
}
constexpr refusal refusal_in(close_reason reason) {
    return static_cast<refusal>(index_of(reason) - first_refusal);
}

// The names, as labels and log lines spell them.
constexpr std::string_view label_of(protocol which) {
    return protocol_names[index_of(which)];
}
constexpr std::string_view label_of(session_phase which) {
    return phase_names[index_of(which)];
}
constexpr std::string_view label_of(refusal which) {
    return refusal_table[index_of(which)].name;
}
constexpr std::string_view label_of(room_level which) {
    return level_names[index_of(which)];
}
constexpr std::string_view label_of(answer_kind which) {
    return answer_names[index_of(which)];
}
constexpr std::string_view label_of(close_reason reason) {
    return reason_names[index_of(reason)];
}
