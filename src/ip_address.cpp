/*
 * Brings IPv4 and IPv6 peers into one 16-byte form and tests them against networks. Membership
 * rests on masking: an address is cut to the range's prefix and then compared whole, so a range
 * matches only if its own bits past the prefix are clear.
 */
#include "ip_address.hpp"

#include <netinet/in.h>

#include <algorithm>
#include <cstring>

std::optional<ip_address> address_of(const sockaddr_storage& peer) {
    ip_address address{};
    if (peer.ss_family == AF_INET) {
        sockaddr_in ipv4{};
        std::memcpy(&ipv4, &peer, sizeof ipv4);
        // The ten bytes before these stay zero from the initialiser, as is_ipv4 expects.
        address[10] = 0xff;
        address[11] = 0xff;
        std::memcpy(&address[12], &ipv4.sin_addr, sizeof ipv4.sin_addr);
    } else if (peer.ss_family == AF_INET6) {
        sockaddr_in6 ipv6{};
        std::memcpy(&ipv6, &peer, sizeof ipv6);
        std::memcpy(address.data(), &ipv6.sin6_addr, address.size());
    } else {
        return std::nullopt;
    }
    return address;
}

bool same_address(const ip_address& one, const ip_address& other) {
    std::array<std::uint64_t, 2> one_words{};
    std::array<std::uint64_t, 2> other_words{};
    std::memcpy(one_words.data(), one.data(), one.size());
    std::memcpy(other_words.data(), other.data(), other.size());
    return one_words[0] == other_words[0] && one_words[1] == other_words[1];
}

bool is_ipv4(const ip_address& address) {
    return std::all_of(address.begin(), address.begin() + 10, [](std::uint8_t byte) { return byte == 0; }) &&
           address[10] == 0xff && address[11] == 0xff;
}

network network_around(const ip_address& address, std::uint8_t prefix) {
    network around{address, prefix};
    for (std::size_t byte = 0; byte < around.address.size(); ++byte) {
        // The prefix bits that fall in this byte, 0 to 8. With prefix 100, bytes 0 to 11 keep 8
        // and stay whole, byte 12 keeps 4 and is masked with 0xf0, and later bytes keep 0 and
        // become zero.
        const std::size_t kept = std::clamp<std::size_t>(prefix, byte * 8, byte * 8 + 8) - byte * 8;
        around.address[byte] = static_cast<std::uint8_t>(around.address[byte] & ~(0xffU >> kept));
    }
    return around;
}

bool within(const network& range, const ip_address& address) {
    return network_around(address, range.prefix) == range;
}
