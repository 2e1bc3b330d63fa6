#pragma once

// Reading the PROXY protocol header that a TCP load balancer sends at the
// start of each connection, carrying the address of the client it stands
// for. Both versions are read:
//   - version 2, binary: a 12-byte signature, the version and command, the
//     family and transport, a 16-bit length, then that many bytes: the
//     addresses and any TLVs, which are skipped without being kept;
//   - version 1, one text line: "PROXY TCP4 src dst sport dport\r\n" (or
//     TCP6, or UNKNOWN followed by anything), at most 107 bytes, read
//     strictly: one space between fields, addresses in the form the protocol
//     word says, ports and IPv4 parts without leading zeros, CRLF and no lone
//     CR or LF.
//
// Like the number's scanner, the reader is handed the input in pieces of any
// size and keeps only a few words between them: the client's address is
// assembled in place as it arrives, and nothing else of the header is kept.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

enum class proxy_verdict : std::uint8_t {
    incomplete,     // more of the header is needed
    client,         // a client's address: `client` holds it, IPv4 in IPv4-mapped form
    own_addresses,  // LOCAL, UNSPEC or UNKNOWN: the connection's own addresses stand
    not_served,     // a valid header for UDP or UNIX-domain clients, which this program does not serve
    invalid,        // not a header this reader accepts
};

struct proxy_header_reader {
    enum class stage : std::uint8_t { first_byte, line, signature, fixed_part, addresses, rest };
    stage at = stage::first_byte;
    proxy_verdict verdict = proxy_verdict::incomplete;
    std::uint8_t field = 0;   // version 1: the field being read
    std::uint8_t family = 0;  // version 2: family and transport; version 1: 4, 6, or 0 for UNKNOWN
    std::uint8_t command = 0;
    std::uint16_t taken = 0;      // bytes of the header, or of its current part, taken so far
    std::uint16_t remaining = 0;  // version 2: bytes of the address part still to come
    // Version 1: the address or port being read.
    std::uint32_t number = 0;     // the current group, part or port
    std::uint8_t digits = 0;      // digits of it so far
    std::uint8_t parts = 0;       // groups or dotted parts finished
    std::uint8_t compressed = 0;  // the group where "::" stands, plus one; 0 when none
    std::uint8_t flags = 0;       // what the last characters were
    std::array<std::uint8_t, 16> client{};
};

// Reads `piece`, the next bytes of the connection, and returns how many of
// them belong to the header. Once the verdict is no longer incomplete, the
// header has ended (or failed) within the bytes used, and what follows them
// is the client's own input.
std::size_t read_proxy_header(proxy_header_reader& reader, std::string_view piece);

// Reads a whole IPv4 address (dotted, each part without leading zeros) or
// IPv6 address (hexadecimal groups, "::", a dotted IPv4 ending) into
// `address`, IPv4 in its IPv4-mapped form, as a header's addresses are read.
// False when `text` is no such address.
bool parse_address(std::string_view text, std::array<std::uint8_t, 16>& address, bool& is_ipv4);
