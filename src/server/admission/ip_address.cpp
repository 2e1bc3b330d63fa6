/*
 * Converts addresses between socket structures, text and one 16-byte form, and masks them into
 * networks. Both ways in, from a peer or from text, put ff ff at bytes 10 and 11 ahead of an IPv4
 * address, which is how the IPv4 test later recognises it. Masking underlies both the range test
 * and the names of networks.
 */
#include "ip_address.hpp"

#include <netinet/in.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

std::optional<ip_address> address_of(const sockaddr_storage& peer) {
    ip_address address{};
    if (peer.ss_family == AF_INET) {
        sockaddr_in ipv4{};
        std::memcpy(&ipv4, &peer, sizeof ipv4);
        address[10] = 0xff;
        address[11] = 0xff;
        std::memcpy(&address[12], &ipv4.sin_addr, sizeof ipv4.sin_addr);
        return address;
    }
    if (peer.ss_family == AF_INET6) {
        sockaddr_in6 ipv6{};
        std::memcpy(&ipv6, &peer, sizeof ipv6);
        // An IPv4 client on a dual-stack socket already arrives in mapped form, so a plain copy
        // gives the same key.
        std::memcpy(address.data(), &ipv6.sin6_addr, address.size());
        return address;
    }
    return std::nullopt;
}

bool is_ipv4(const ip_address& address) {
    return std::all_of(address.begin(), address.begin() + 10, [](std::uint8_t byte) { return byte == 0; }) &&
           address[10] == 0xff && address[11] == 0xff;
}

network network_around(const ip_address& address, std::uint8_t prefix) {
    network around{address, prefix};
    for (std::size_t byte = 0; byte < around.address.size(); ++byte) {
        // Counts the leading bits of this byte that the prefix covers, 0 to 8. With prefix 100,
        // byte 11 keeps 8, byte 12 keeps 100 - 96 = 4 (mask f0) and byte 13 keeps none.
        const std::size_t kept = std::clamp<std::size_t>(prefix, byte * 8, byte * 8 + 8) - byte * 8;
        around.address[byte] = static_cast<std::uint8_t>(around.address[byte] & ~(0xffU >> kept));
    }
    return around;
}

bool within(const network& range, const ip_address& address) {
    return network_around(address, range.prefix) == range;
}

std::optional<ip_address> read_address(std::string_view text) {
    // inet_pton reads a C string: the text, ended by a NUL. The longest
    // address it reads is shorter than the room.
    std::array<char, INET6_ADDRSTRLEN + 1> terminated{};
    // Text filling the whole array would leave no NUL at its end.
    if (text.size() >= terminated.size()) {
        return std::nullopt;
    }
    std::ranges::copy(text, terminated.begin());
    ip_address address{};
    if (text.find(':') != std::string_view::npos) {
        if (inet_pton(AF_INET6, terminated.data(), address.data()) != 1) {
            return std::nullopt;
        }
        return address;
    }
    address[10] = 0xff;
    address[11] = 0xff;
    if (inet_pton(AF_INET, terminated.data(), &address[12]) != 1) {
        return std::nullopt;
    }
    return address;
}

network_name name_of(const network& named) {
    network_name name;
    // The prefix test also keeps the subtraction of 96 below from wrapping.
    const bool ipv4 = is_ipv4(named.address) && named.prefix >= ipv4_prefix_offset;
    const char* const spelt = ipv4 ? inet_ntop(AF_INET, &named.address[12], name.text.data(), INET_ADDRSTRLEN)
                                   : inet_ntop(AF_INET6, named.address.data(), name.text.data(), INET6_ADDRSTRLEN);
    if (spelt == nullptr) {
        return name;
    }
    const unsigned prefix = ipv4 ? named.prefix - ipv4_prefix_offset : named.prefix;
    // A mapped /112 is written as /16; only a full IPv4 address drops its suffix, so an IPv6 /128
    // keeps it.
    if (!(ipv4 && prefix == 32)) {
        const std::size_t length = std::strlen(name.text.data());
        // The array has four characters beyond the longest address, just enough for "/128".
        static_cast<void>(std::snprintf(name.text.data() + length, name.text.size() - length, "/%u", prefix));
    }
    return name;
}
