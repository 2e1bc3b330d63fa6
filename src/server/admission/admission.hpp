#pragma once

// Admission: whether a connection is taken in, refused, or taken in once
// room is made for it, judged from the networks the sessions count toward
// before it costs anyone a place, with what the log tells of the room made.
// Nothing here touches a socket.

#include <cstdint>
#include <optional>

#include "ip_address.hpp"
#include "network_counts.hpp"
#include "vocabulary.hpp"

// The connection closed to make room, as the log tells of it.
struct room_made {
    room_level level = room_level::lingering;
    network_name group;  // the group it counted toward, and the sessions it held
    std::uint32_t group_sessions = 0;
    network_name widest;  // the widest network around it, and the sessions it held
    std::uint32_t widest_sessions = 0;
};

struct admission {
    enum class verdict : std::uint8_t { admit, refuse, make_room };
    verdict is = verdict::admit;
    refusal why = refusal::source_limit;  // when refused
    std::uint32_t closing = 0;            // when room is made: the connection to close first
    room_made room{};
};

// A newcomer, `full` when every usable slot is taken; `oldest_lingering`
// the connection lingering longest, 0 for none. One whose client is known
// (`known`; `client` none for a local one) is refused at its source's limit,
// and room is made with the oldest lingering connection, or else where the
// network counts choose; one not yet known only with a lingering connection
// or another not yet known, and it is refused when there is neither.
admission judge_newcomer(const network_counts& networks, std::uint32_t oldest_lingering,
                         const std::optional<ip_address>& client, bool known, bool full);

// A connection whose header has just named `client`: taken in unless its
// source is at its limit.
admission judge_identified(const network_counts& networks, const ip_address& client);
