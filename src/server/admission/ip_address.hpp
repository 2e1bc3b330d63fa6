#pragma once

// Addresses as the server counts and trusts them: 16 bytes in network
// order, an IPv4 address in its IPv4-mapped IPv6 form (::ffff:a.b.c.d), so
// that both spellings of one address are one and the same.

#include <arpa/inet.h>
#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

using ip_address = std::array<std::uint8_t, 16>;

// An IPv4 /N is the /(96 + N) of the mapped form.
inline constexpr std::uint8_t ipv4_prefix_offset = 96;

// A network: an address whose bits past `prefix` (of the 128) are clear.
struct network {
    ip_address address{};
    std::uint8_t prefix = 0;
    friend bool operator==(const network& one, const network& other) = default;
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

// An address written as text, read as inet_pton(3) reads it: IPv6 when the
// text holds a colon, IPv4 otherwise.
std::optional<ip_address> read_address(std::string_view text);

// A network as the log names it: its address (a.b.c.d, or IPv6 in its
// short form), then its prefix unless it is a single IPv4 address.
struct network_name {
    std::array<char, INET6_ADDRSTRLEN + 4> text{};  // ends with a NUL
};
network_name name_of(const network& named);
