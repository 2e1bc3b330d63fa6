#pragma once

// Admission: whether a connection is taken in, refused, or taken in once
// room is made for it, judged from the table alone before it costs anyone a
// place. Nothing here touches a socket.

#include <cstdint>
#include <optional>

#include "connection_table.hpp"
#include "ip_address.hpp"
#include "vocabulary.hpp"

struct admission {
    enum class verdict : std::uint8_t { admit, refuse, make_room };
    verdict is = verdict::admit;
    refusal why = refusal::source_limit;    // when refused
    std::uint32_t closing = no_connection;  // when room is made: the connection to close first
};

// A newcomer, `full` when every usable slot is taken. One whose client is
// known (`known`, its client `client`; none for a local client) is refused
// at its source's limit, and room is made for it from the table's choice.
// One not yet known (its PROXY header incomplete) may only take the place of
// a lingering connection or one not yet known, and is refused when there is
// neither.
admission judge_newcomer(const connection_table& table, const std::optional<ip_address>& client, bool known, bool full);

// A connection whose header has just named `client`: taken in unless its
// source is at its limit.
admission judge_identified(const connection_table& table, const ip_address& client);
