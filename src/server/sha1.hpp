#pragma once

// SHA-1 (FIPS 180-4) and base64 (RFC 4648), for the one thing this server
// needs them for: the accept value of a WebSocket handshake, which is
// base64(SHA-1(key + RFC 6455's GUID)). SHA-1 serves there as the protocol
// asks, not for security.

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>

using sha1_digest = std::array<std::uint8_t, 20>;

// The digest of the parts, one after another, as one message.
sha1_digest sha1(std::initializer_list<std::string_view> parts);

// `bytes` in base64 with padding, into `room` (at least 4 for every 3
// bytes, rounded up); returns the length written.
std::size_t base64(std::span<const std::uint8_t> bytes, std::span<char> room);
