#pragma once

// The server's words for what it does, each a closed set, the same in every
// place: in its log, in its metrics' labels, in the close frames a browser
// reads. Every table kept by one of them takes its size from it (the
// counts below), and every name comes from a switch over it that the
// compiler checks for each value.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

// What the clients of a listener speak.
enum class protocol : std::uint8_t {
    dialogue,  // the dialogue itself, as at a terminal, after a PROXY header behind a balancer
    web,       // HTTP and WebSocket: the page, and the dialogue in a browser
    metrics,   // HTTP: the operator's scrapes of the server's counters
};
inline constexpr std::size_t protocols = static_cast<std::size_t>(protocol::metrics) + 1;

// Where a connection stands, each phase of one fixed length (see
// connection_table.hpp):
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

// Where room was made: a lingering connection, or the widest group the
// closed one counted toward (the connections not yet known, the local
// clients, an IPv4 /16, an IPv6 /32).
enum class room_level : std::uint8_t { lingering, unknown, local, ipv4_16, ipv6_32 };
inline constexpr std::size_t room_levels = static_cast<std::size_t>(room_level::ipv6_32) + 1;

// The answers, told apart only as far as the menu does: the hidden message
// is one of the others.
enum class answer_kind : std::uint8_t { norway, xorway, andway, rebuke, other };
inline constexpr std::size_t answer_kinds = static_cast<std::size_t>(answer_kind::other) + 1;

// Why a connection was closed: every connection is closed once, for one
// of these.
enum class reason_kind : std::uint8_t {
    answered,         // its answer written whole: the dialogue's, the page, a scrape
    peer_gone,        // its client went before its answer: it closed, reset, or sent a close frame
    protocol_fault,   // it broke its protocol: an HTTP request refused, a WebSocket frame refused
    server_stopping,  // the server stopped at once, on a second request
    deadline,         // a phase ran out of time
    refused,          // refused at its accept, or closed before its answer, by the server's decision
};

struct close_reason {
    reason_kind kind = reason_kind::answered;
    session_phase phase = session_phase::free;  // for a deadline: the phase that ran out
    refusal why = refusal::source_limit;        // for a refusal: why
    friend bool operator==(const close_reason&, const close_reason&) = default;
};

inline constexpr close_reason answered{};
inline constexpr close_reason peer_gone{reason_kind::peer_gone};
inline constexpr close_reason protocol_fault{reason_kind::protocol_fault};
inline constexpr close_reason server_stopping{reason_kind::server_stopping};
constexpr close_reason deadline_in(session_phase which) {
    return {reason_kind::deadline, which};
}
constexpr close_reason refused_for(refusal why) {
    return {reason_kind::refused, session_phase::free, why};
}

// The reasons told apart: the four plain ones, a deadline for each phase, a
// refusal for each reason; and the place of each among them.
inline constexpr std::size_t plain_reasons = static_cast<std::size_t>(reason_kind::server_stopping) + 1;
inline constexpr std::size_t close_reasons = plain_reasons + session_phases + refusals;
constexpr std::size_t index_of(close_reason reason) {
    switch (reason.kind) {
    case reason_kind::deadline:
        return plain_reasons + static_cast<std::size_t>(reason.phase);
    case reason_kind::refused:
        return plain_reasons + session_phases + static_cast<std::size_t>(reason.why);
    case reason_kind::answered:
    case reason_kind::peer_gone:
    case reason_kind::protocol_fault:
    case reason_kind::server_stopping:
        break;
    }
    return static_cast<std::size_t>(reason.kind);
}
constexpr close_reason reason_at(std::size_t index) {
    if (index < plain_reasons) {
        return {static_cast<reason_kind>(index)};
    }
    if (index < plain_reasons + session_phases) {
        return deadline_in(static_cast<session_phase>(index - plain_reasons));
    }
    return refused_for(static_cast<refusal>(index - plain_reasons - session_phases));
}

// The names, as labels and log lines spell them: lower case and
// underscores. A close reason's is its kind's, and for a deadline or a
// refusal the phase's or the refusal's after it ("deadline_awaiting_number",
// "refused_source_limit").
std::string_view label_of(protocol which);
std::string_view label_of(session_phase which);
std::string_view label_of(refusal which);
std::string_view label_of(room_level which);
std::string_view label_of(answer_kind which);
std::string_view label_of(close_reason reason);
