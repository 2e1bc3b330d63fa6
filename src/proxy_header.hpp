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
//     word says, ports without leading zeros, CRLF and no lone CR or LF.
//
// Like the number's scanner, the reader is handed the input in pieces of any
// size and keeps only a few words between them: the client's address is
// assembled as it arrives, and nothing else of the header is kept.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "address_reader.hpp"
#include "ip_address.hpp"

enum class proxy_verdict : std::uint8_t {
    incomplete,     // more of the header is needed
    client,         // a client's address: `client` holds it, IPv4 in IPv4-mapped form
    own_addresses,  // LOCAL, UNSPEC or UNKNOWN: the connection's own addresses stand
    not_served,     // a valid header for UDP or UNIX-domain clients, which this program does not serve
    invalid,        // not a header this reader accepts
};

struct proxy_header_reader {
    enum class stage : std::uint8_t {
        first_byte,  // which version comes
        line,        // version 1
        signature,   // version 2: its 12-byte signature,
        fixed_part,  // then version, command, family, transport and length,
        addresses,   // then the source address kept as the client,
        skipping,    // then the rest of its length
    };
    // Version 1's fields, in order.
    enum class field : std::uint8_t {
        start_word,
        protocol,
        source_address,
        destination_address,
        source_port,
        destination_port,
        line_feed,
        unknown_rest,  // after UNKNOWN: anything, to the end of the line
    };
    stage now = stage::first_byte;
    proxy_verdict verdict = proxy_verdict::incomplete;
    // Version 1.
    field reading = field::start_word;
    std::uint8_t line_length = 0;           // bytes of the line so far
    std::uint8_t word_length = 0;           // letters of the start or protocol word so far
    std::uint8_t protocols_matching = 0x7;  // the protocol words the letters still match, one bit each
    std::uint8_t protocol = 0;              // 4 or 6 for TCP4 or TCP6, 0 for UNKNOWN
    std::uint8_t port_digits = 0;           // of the port being read
    std::uint32_t port = 0;                 // the port being read
    address_reader address{};               // the address being read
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
