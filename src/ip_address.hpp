#pragma once

// Addresses as the server counts and trusts them: 16 bytes in network
// order, an IPv4 address in its IPv4-mapped IPv6 form (::ffff:a.b.c.d), so
// that both spellings of one address are one and the same.

#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <optional>

using ip_address = std::array<std::uint8_t, 16>;

// An IPv4 /N is the /(96 + N) of the mapped form.
inline constexpr std::uint8_t ipv4_prefix_offset = 96;

// Whether two addresses are the same. (Compared a word at a time: the
// program imports no library function to compare memory.)
bool same_address(const ip_address& one, const ip_address& other);

// A network: an address whose bits past `prefix` (of the 128) are clear.
struct network {
    ip_address address{};
    std::uint8_t prefix = 0;
    friend bool operator==(const network& one, const network& other) {
        return one.prefix == other.prefix && same_address(one.address, other.address);
    }
};

// A peer's address; none for families other than IPv4 and IPv6 (a
// UNIX-domain peer has none).
std::optional<ip_address> address_of(const sockaddr_storage& peer);

// Whether `address` is an IPv4 address, in its mapped form.
bool is_ipv4(const ip_address& address);

// The network of `prefix` bits (of the 128) around `address`.
network network_around(const ip_address& address, std::uint8_t prefix);

// Whether `address` lies within `range`.
bool within(const network& range, const ip_address& address);
