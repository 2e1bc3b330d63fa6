#pragma once

// Reading the PROXY protocol header that a TCP load balancer sends at the
// start of each connection, carrying the address of the client it stands
// for: version 2, binary, its TLVs skipped unkept, and version 1's text
// line, at most 107 bytes, read strictly. The reader is handed the input in
// pieces of any size, as they arrive: version 2 is read as it comes, its
// client's address assembled in place; version 1's line is kept until it
// ends and then read whole.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ip_address.hpp"

enum class proxy_verdict : std::uint8_t {
    incomplete,     // more of the header is needed
    client,         // a client's address: `client` holds it, IPv4 in IPv4-mapped form
    own_addresses,  // LOCAL, UNSPEC or UNKNOWN: the connection's own addresses stand
    not_served,     // a valid header for UDP or UNIX-domain clients, which this program does not serve
    invalid,        // not a header this reader accepts
};

inline constexpr std::size_t longest_proxy_line = 107;

struct proxy_header_reader {
    enum class stage : std::uint8_t {
        first_byte,  // which version comes
        line,        // version 1
        signature,   // version 2: its 12-byte signature,
        fixed_part,  // then version, command, family, transport and length,
        addresses,   // then the source address kept as the client,
        skipping,    // then the rest of its length
    };
    stage now = stage::first_byte;
    proxy_verdict verdict = proxy_verdict::incomplete;
    // Version 1: the line so far.
    std::uint8_t line_length = 0;
    std::array<char, longest_proxy_line> line{};
    // Version 2.
    std::uint8_t command = 0;
    std::uint8_t family = 0;      // family and transport, one byte
    std::uint16_t taken = 0;      // bytes of the current stage taken so far
    std::uint16_t remaining = 0;  // bytes its length still announces
    ip_address client{};
};

// Reads `piece`, the next bytes of the connection, and returns how many of
// them belong to the header. Once the verdict is no longer incomplete, the
// header has ended (or failed) within the bytes used, and what follows them
// is the client's own input.
std::size_t read_proxy_header(proxy_header_reader& reader, std::string_view piece);
