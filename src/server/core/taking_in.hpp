#pragma once

// Taking in: a connection just accepted begins its record, and the core
// looks at what it has sent (behind a balancer, its PROXY header as far as
// it came) before admission judges it. Admitted, it is opened, or awaits its
// header, the core's first phase there, until the header names its client.

#include <cstdint>
#include <optional>
#include <span>

#include "connections.hpp"
#include "ip_address.hpp"
#include "vocabulary.hpp"

// What the core found of a newcomer.
struct newcomer {
    std::optional<ip_address> client;     // whom it counts toward (none for a local client)
    bool known = true;                    // its client is known: no header awaited, or its header complete
    std::optional<close_reason> closing;  // to be closed at once, for this reason
    std::span<char> input;                // what it has sent past any header, in the read block
    bool finished = false;                // and that is all it will send
};

// A connection accepted on `slot` from `peer`, on a listener that speaks
// `speaks`, read at once `read_now`; a header refused is logged.
newcomer first_look(connection_core& core, std::uint32_t slot, protocol speaks, const std::optional<ip_address>& peer,
                    bool read_now, std::int64_t now_ms);

// Takes in a newcomer admission has let in.
void take_in(connection_core& core, std::uint32_t slot, const newcomer& seen, std::int64_t now_ms);

// What came on a connection awaiting its header: a complete one opens it,
// unless the client it names is at its source's limit.
void go_on_reading_header(connection_core& core, std::uint32_t slot, const arrival& came, std::int64_t now_ms);
