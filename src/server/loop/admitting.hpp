#pragma once

// Taking newcomers in: each player's connection just accepted is judged by
// admission before it costs anyone a place, from what the core has seen of
// it (behind a balancer, its PROXY header as far as it came), and what
// admission says is done and logged (the core counts it): refused, taken
// in, or taken in once room is made for it.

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
