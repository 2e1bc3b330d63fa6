#pragma once

// The server's log: a line on standard error for each decision an operator
// needs to know of, with the "<N>" priority prefix that the journal reads
// (sd-daemon(3)). Lines about connections are bounded: at most one line per
// kind a second, and the ones held back are counted into the next line of
// their kind, so that no flood floods the log. A line that cannot be written
// at once is dropped rather than waited for.

#include <cstddef>
#include <cstdint>
#include <span>

#include "connection_table.hpp"

// Makes standard error safe to log to without ever blocking the server, and
// notes how clients of `listener_family` are to be named.
void open_server_log(int listener_family);

void log_started(std::uint64_t descriptor_limit, std::uint32_t connection_slots, std::size_t trusted_networks);
void log_stopping(std::uint32_t sessions_open);
void log_stopped(std::uint64_t sessions_served, std::uint32_t sessions_cut_short);

// Bounded lines.
void log_source_limit(std::int64_t now_ms, const source_key& source);
// Room made by closing a connection in phase `closed`: a lingering one, one
// awaiting its header, or the oldest session of `source`.
void log_made_room(std::int64_t now_ms, phase closed, const source_entry* source);
void log_back_off(std::int64_t now_ms, int error_number, std::uint32_t wait_ms);
void log_no_slot(std::int64_t now_ms, std::uint64_t descriptor_limit, std::uint32_t wait_ms);
void log_no_descriptor(std::int64_t now_ms);

// Behind a load balancer: a peer outside the trusted networks, and a PROXY
// header refused. `peer` is the connection's own source.
enum class header_problem : std::uint8_t { invalid, truncated, late, not_served };
void log_untrusted(std::int64_t now_ms, const source_key& peer);
void log_header_refused(std::int64_t now_ms, const source_key& peer, header_problem problem);

// Writes the counts held back once their kind's second has passed, and tells
// when that is next due (or -1 when nothing is held back).
void write_held_counts(std::int64_t now_ms);
std::int64_t held_counts_due_ms();

// Names a source as the log does: an IPv4 address, an IPv6 /64, or local
// clients, spelt into `room` (source_name_length bytes at least); returns the
// length written.
inline constexpr std::size_t source_name_length = 48;
std::size_t name_source(const source_key& source, int listener_family, std::span<char> room);
