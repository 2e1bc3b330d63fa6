#pragma once

// Reading an IP address written as text, a character at a time as it
// arrives, in exactly the forms inet_pton(3) accepts:
//   - IPv4: four decimal parts from 0 to 255, without leading zeros,
//     separated by dots;
//   - IPv6: up to eight groups of one to four hexadecimal digits separated
//     by colons, "::" once in place of one or more groups of zeros, and an
//     IPv4 address in place of the last two groups.
// Which of the two is read is chosen at the start. The reader keeps a few
// bytes of state and the address assembled so far, an IPv4 address in its
// IPv4-mapped form.

#include <cstdint>
#include <string_view>

#include "ip_address.hpp"

struct address_reader {
    enum class stage : std::uint8_t {
        first,           // nothing read yet
        leading_colon,   // IPv6: one ':' began the address, and another must follow
        after_colon,     // IPv6: after a ':' between groups, where a group must begin
        after_gap,       // IPv6: after "::", where a group may begin or the address end
        in_group,        // IPv6: inside a group (which may yet turn out to be a dotted part)
        in_dotted_part,  // inside a decimal part of an IPv4 address or ending
        failed,          // no address this reader accepts
    };
    stage now = stage::first;
    bool ipv6 = false;
    std::uint8_t digits = 0;         // of the group or part being read
    bool decimal_only = true;        // the group being read has no digit above 9
    std::uint16_t group = 0;         // the group being read, as hexadecimal
    std::uint16_t part = 0;          // the group or part being read, as decimal
    std::uint8_t groups = 0;         // IPv6 groups finished
    std::uint8_t gap_before = 0xff;  // the group "::" stands before; 0xff for none
    std::uint8_t dotted_parts = 0;   // decimal parts finished
    ip_address address{};
};

// A reader for an IPv6 address, or an IPv4 one.
address_reader start_address(bool ipv6);

// Takes the next character; false once the text can be no address.
bool read_address_character(address_reader& reader, char character);

// Ends the text; true when it was a whole address, which then stands in
// `reader.address`.
bool finish_address(address_reader& reader);

// Reads all of `text` as an address: IPv6 when it holds a colon, IPv4
// otherwise. False when it is no address.
bool read_address(std::string_view text, ip_address& address);
