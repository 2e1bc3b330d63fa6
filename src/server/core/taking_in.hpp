#pragma once

// Taking in: a connection just accepted begins its record in the core; once
// its client is known it is opened, counted toward that client in its
// protocol's first phase and handed to its protocol with what it has sent:
// what came with its PROXY header, or what it had sent by its accept, read
// at once (read_at_once). Behind a balancer it may first await its header,
// counted toward the connections not yet known, and is opened once the
// header names its client.

#include <cstdint>
#include <optional>
#include <span>

#include "connections.hpp"
#include "ip_address.hpp"
#include "vocabulary.hpp"

// Connections held now, players' alone, and scrapes and other connections
// held apart.
std::uint32_t players_held(const connection_core& core);

// A connection accepted on a listener that speaks `speaks`, from `peer`.
void begin_record(connection_core& core, std::uint32_t slot, protocol speaks, const std::optional<ip_address>& peer);
void await_header(connection_core& core, std::uint32_t slot, std::int64_t now_ms);
void open_connection(connection_core& core, std::uint32_t slot, const std::optional<ip_address>& client,
                     std::span<char> input, std::int64_t now_ms);

// What a connection just accepted has sent already, read into the read block
// without waiting: worth a call where connections come in batches, whose
// clients have mostly sent their first bytes by their accept.
std::span<char> read_at_once(connection_core& core, std::uint32_t slot);
