#include "address_reader.hpp"

namespace {

using stage = address_reader::stage;

constexpr std::uint8_t no_gap = 0xff;
constexpr std::uint8_t all_groups = 8;

bool fail(address_reader& reader) {
    reader.now = stage::failed;
    return false;
}

int hex_value(char character) {
    if (character >= '0' && character <= '9') {
        return character - '0';
    }
    if (character >= 'a' && character <= 'f') {
        return character - 'a' + 10;
    }
    if (character >= 'A' && character <= 'F') {
        return character - 'A' + 10;
    }
    return -1;
}

void begin_part(address_reader& reader) {
    reader.digits = 0;
    reader.decimal_only = true;
    reader.group = 0;
    reader.part = 0;
}

std::uint8_t gaps(const address_reader& reader) {
    return reader.gap_before == no_gap ? 0 : 1;
}

// Where the next decimal part goes: an IPv4 address fills the last four
// bytes, an IPv6 ending the two groups after those read.
std::size_t dotted_position(const address_reader& reader) {
    return (reader.ipv6 ? std::size_t{reader.groups} * 2 : 12) + reader.dotted_parts;
}

bool end_dotted_part(address_reader& reader) {
    if (reader.digits == 0) {
        return fail(reader);
    }
    reader.address[dotted_position(reader)] = static_cast<std::uint8_t>(reader.part);
    ++reader.dotted_parts;
    begin_part(reader);
    return true;
}

// A character of a decimal part: digits without a leading zero, up to 255,
// then a dot unless it was the fourth part.
bool read_dotted(address_reader& reader, char character) {
    if (character == '.') {
        return reader.dotted_parts < 3 ? end_dotted_part(reader) : fail(reader);
    }
    if (character < '0' || character > '9' || (reader.digits > 0 && reader.part == 0)) {
        return fail(reader);
    }
    reader.part = static_cast<std::uint16_t>(reader.part * 10 + (character - '0'));
    ++reader.digits;
    return reader.part <= 255 || fail(reader);
}

// A hexadecimal digit of an IPv6 group, noted as decimal too in case the
// group is the first part of an IPv4 ending.
bool read_hex_digit(address_reader& reader, char character) {
    const int value = hex_value(character);
    if (value < 0 || reader.digits == 4) {
        return fail(reader);
    }
    reader.group = static_cast<std::uint16_t>(reader.group * 16 + value);
    reader.part = static_cast<std::uint16_t>(reader.part * 10 + value);
    reader.decimal_only = reader.decimal_only && value <= 9;
    ++reader.digits;
    reader.now = stage::in_group;
    return true;
}

// Stores the group read, if there is room for it beside any "::".
bool end_group(address_reader& reader) {
    if (reader.groups + gaps(reader) >= all_groups) {
        return fail(reader);
    }
    reader.address[std::size_t{reader.groups} * 2] = static_cast<std::uint8_t>(reader.group >> 8U);
    reader.address[std::size_t{reader.groups} * 2 + 1] = static_cast<std::uint8_t>(reader.group & 0xffU);
    ++reader.groups;
    begin_part(reader);
    return true;
}

bool read_colon(address_reader& reader) {
    switch (reader.now) {
    case stage::first:
        reader.now = stage::leading_colon;
        return true;
    case stage::in_group:
        reader.now = stage::after_colon;
        return end_group(reader);
    case stage::leading_colon:
    case stage::after_colon:
        if (reader.gap_before != no_gap || reader.groups >= all_groups) {
            return fail(reader);
        }
        reader.gap_before = reader.groups;
        reader.now = stage::after_gap;
        return true;
    default:
        return fail(reader);
    }
}

// A dot in an IPv6 address: the group read so far was the first part of an
// IPv4 ending, which takes the place of the last two groups.
bool read_dot(address_reader& reader) {
    const bool leading_zero = (reader.digits == 2 && reader.part < 10) || (reader.digits == 3 && reader.part < 100);
    if (reader.now != stage::in_group || !reader.decimal_only || reader.digits > 3 || leading_zero ||
        reader.part > 255 || reader.groups + 2 + gaps(reader) > all_groups) {
        return fail(reader);
    }
    reader.now = stage::in_dotted_part;
    return end_dotted_part(reader);
}

// The groups after "::" move to the end of the address, zeros before them.
bool close_gap(address_reader& reader) {
    if (reader.gap_before == no_gap) {
        return reader.groups == all_groups || fail(reader);
    }
    const std::size_t shift = (std::size_t{all_groups} - reader.groups) * 2;
    for (std::size_t byte = std::size_t{reader.groups} * 2; byte-- > std::size_t{reader.gap_before} * 2;) {
        reader.address[byte + shift] = reader.address[byte];
        reader.address[byte] = 0;
    }
    return true;
}

}  // namespace

address_reader start_address(bool ipv6) {
    address_reader reader;
    reader.ipv6 = ipv6;
    reader.now = ipv6 ? stage::first : stage::in_dotted_part;
    return reader;
}

bool read_address_character(address_reader& reader, char character) {
    switch (reader.now) {
    case stage::failed:
        return false;
    case stage::in_dotted_part:
        return read_dotted(reader, character);
    default:
        break;
    }
    if (character == ':') {
        return read_colon(reader);
    }
    if (character == '.') {
        return read_dot(reader);
    }
    return reader.now != stage::leading_colon ? read_hex_digit(reader, character) : fail(reader);
}

bool finish_address(address_reader& reader) {
    switch (reader.now) {
    case stage::in_group:
        if (!end_group(reader)) {
            return false;
        }
        break;
    case stage::in_dotted_part:
        if (reader.dotted_parts != 3 || !end_dotted_part(reader)) {
            return fail(reader);
        }
        if (!reader.ipv6) {
            reader.address[10] = 0xff;
            reader.address[11] = 0xff;
            return true;
        }
        reader.groups = static_cast<std::uint8_t>(reader.groups + 2);
        break;
    case stage::after_gap:
        break;
    default:
        return fail(reader);
    }
    return close_gap(reader);
}

bool read_address(std::string_view text, ip_address& address) {
    bool ipv6 = false;
    for (const char character : text) {
        ipv6 = ipv6 || character == ':';
    }
    address_reader reader = start_address(ipv6);
    for (const char character : text) {
        if (!read_address_character(reader, character)) {
            return false;
        }
    }
    if (!finish_address(reader)) {
        return false;
    }
    address = reader.address;
    return true;
}
