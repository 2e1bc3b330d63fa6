#pragma once

// Taking newcomers in: each player's connection just accepted is judged by
// admission before it costs anyone a place, and what admission says is
// done and logged (the core counts it): refused, taken in, or taken in once
// room is made for it. Behind a balancer its PROXY header is read first, at
// once where it is already there (as a balancer sends it), and the session
// counts toward the client it names only once the header is complete.

#include <cstdint>
#include <optional>

#include "ip_address.hpp"
#include "vocabulary.hpp"

struct serving_state;

// A connection just accepted on `descriptor` from `peer`, on a players'
// listener that speaks `speaks`: one to be closed at once (from an
// untrusted peer, a source at its limit, a header refused) is closed
// without a word; one to be served is taken in, and room is made for it
// when the table is `full`. Accepted `in_batches`, what its client has sent
// is read at once.
void welcome_player(serving_state& serving, protocol speaks, int descriptor, const std::optional<ip_address>& peer,
                    bool full, bool in_batches, std::int64_t now_ms);

// Goes on reading the PROXY header of the connection on `slot`, which
// epoll says is readable; a complete one opens it.
void go_on_reading_header(serving_state& serving, std::uint32_t slot, std::int64_t now_ms);
