#include "proxy_header.hpp"

#include <algorithm>

namespace {

using stage = proxy_header_reader::stage;

constexpr std::array<std::uint8_t, 12> signature = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D,
                                                    0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};
constexpr std::string_view line_start = "PROXY ";
constexpr std::uint16_t longest_line = 107;

// Version 2's families and transports.
constexpr std::uint8_t unspecified = 0x00;
constexpr std::uint8_t tcp_over_ipv4 = 0x11;
constexpr std::uint8_t udp_over_ipv4 = 0x12;
constexpr std::uint8_t tcp_over_ipv6 = 0x21;
constexpr std::uint8_t udp_over_ipv6 = 0x22;
constexpr std::uint8_t unix_stream = 0x31;
constexpr std::uint8_t unix_datagram = 0x32;
constexpr std::uint8_t command_local = 0x0;
constexpr std::uint8_t command_proxy = 0x1;

// Version 1's fields, in order.
enum line_field : std::uint8_t {
    start_word,
    protocol,
    source_address,
    destination_address,
    source_port,
    destination_port,
    line_feed,
    unknown_rest,
};

// Version 1's protocol words, as a set of candidates still matching.
constexpr std::array<std::string_view, 3> protocol_words = {"TCP4", "TCP6", "UNKNOWN"};

// What the last characters of an address were.
constexpr std::uint8_t after_colon = 1;         // the last character was ':'
constexpr std::uint8_t after_double_colon = 2;  // the last two were "::"
constexpr std::uint8_t lone_leading_colon = 4;  // a ':' began the address: another must follow
constexpr std::uint8_t not_decimal = 8;         // the current group holds a digit beyond 9
constexpr std::uint8_t in_dotted_tail = 16;     // reading the IPv4 part that ends an IPv6 address

int hex_value(char byte) {
    if (byte >= '0' && byte <= '9') {
        return byte - '0';
    }
    if (byte >= 'a' && byte <= 'f') {
        return byte - 'a' + 10;
    }
    if (byte >= 'A' && byte <= 'F') {
        return byte - 'A' + 10;
    }
    return -1;
}

bool fail(proxy_header_reader& reader) {
    reader.verdict = proxy_verdict::invalid;
    return false;
}

void start_next_field(proxy_header_reader& reader) {
    ++reader.field;
    reader.number = 0;
    reader.digits = 0;
    reader.parts = 0;
    reader.compressed = 0;
    reader.flags = 0;
    reader.remaining = 0;
}

bool keeping(const proxy_header_reader& reader) {
    return reader.field == source_address;
}

// A decimal number without leading zeros, at most `most`.
bool take_decimal_digit(proxy_header_reader& reader, char byte, std::uint32_t most) {
    if (byte < '0' || byte > '9' || (reader.digits > 0 && reader.number == 0)) {
        return fail(reader);
    }
    reader.number = reader.number * 10 + static_cast<std::uint32_t>(byte - '0');
    ++reader.digits;
    return reader.number <= most || fail(reader);
}

void keep_byte(proxy_header_reader& reader, std::size_t at, std::uint32_t value) {
    if (keeping(reader)) {
        reader.client[at] = static_cast<std::uint8_t>(value);
    }
}

bool read_ipv4_byte(proxy_header_reader& reader, char byte) {
    if (byte == '.' || byte == ' ') {
        const bool last = byte == ' ';
        if (reader.digits == 0 || (last ? reader.parts != 3 : reader.parts == 3)) {
            return fail(reader);
        }
        keep_byte(reader, 12 + reader.parts, reader.number);
        if (keeping(reader)) {
            reader.client[10] = 0xff;
            reader.client[11] = 0xff;
        }
        ++reader.parts;
        reader.number = 0;
        reader.digits = 0;
        if (last) {
            start_next_field(reader);
        }
        return true;
    }
    return take_decimal_digit(reader, byte, 255);
}

void keep_group(proxy_header_reader& reader, std::size_t group, std::uint32_t value) {
    keep_byte(reader, group * 2, value >> 8U);
    keep_byte(reader, group * 2 + 1, value & 0xffU);
}

// The groups after "::" move to the end of the address, zeros between.
void expand_compressed(proxy_header_reader& reader) {
    const std::size_t before = reader.compressed - 1U;
    const std::size_t after = reader.parts - before;
    for (std::size_t group = 8; group-- > 0;) {
        std::uint32_t value = 0;
        if (group >= 8 - after) {
            const std::size_t from = before + group - (8 - after);
            value = (std::uint32_t{reader.client[from * 2]} << 8U) | reader.client[from * 2 + 1];
        } else if (group < before) {
            continue;
        }
        keep_group(reader, group, value);
    }
}

bool end_ipv6(proxy_header_reader& reader) {
    if ((reader.flags & lone_leading_colon) != 0) {
        return fail(reader);
    }
    if ((reader.flags & in_dotted_tail) != 0) {
        if (reader.digits == 0 || reader.remaining != 3) {
            return fail(reader);
        }
        keep_byte(reader, std::size_t{reader.parts} * 2 + 3, reader.number);
        reader.parts += 2;
    } else if (reader.digits > 0) {
        keep_group(reader, reader.parts, reader.number);
        ++reader.parts;
    } else if ((reader.flags & after_double_colon) == 0) {
        return fail(reader);  // empty, or ending in a single ':'
    }
    if (reader.compressed != 0 ? reader.parts > 7 : reader.parts != 8) {
        return fail(reader);
    }
    if (reader.compressed != 0) {
        expand_compressed(reader);
    }
    start_next_field(reader);
    return true;
}

bool read_ipv6_byte(proxy_header_reader& reader, char byte) {
    if (byte == ' ') {
        return end_ipv6(reader);
    }
    const bool was_colon = (reader.flags & after_colon) != 0;
    if ((reader.flags & lone_leading_colon) != 0 && byte != ':') {
        return fail(reader);
    }
    if ((reader.flags & in_dotted_tail) != 0) {
        if (byte != '.') {
            return take_decimal_digit(reader, byte, 255);
        }
        if (reader.digits == 0 || reader.remaining == 3) {
            return fail(reader);
        }
        keep_byte(reader, std::size_t{reader.parts} * 2 + reader.remaining, reader.number);
        ++reader.remaining;
        reader.number = 0;
        reader.digits = 0;
        return true;
    }
    if (byte == ':') {
        if ((reader.flags & after_double_colon) != 0) {
            return fail(reader);
        }
        std::uint8_t flags = after_colon;
        if (was_colon) {
            if (reader.compressed != 0) {
                return fail(reader);
            }
            reader.compressed = static_cast<std::uint8_t>(reader.parts + 1);
            flags |= after_double_colon;
        } else if (reader.digits > 0) {
            if (reader.parts == 7) {
                return fail(reader);
            }
            keep_group(reader, reader.parts, reader.number);
            ++reader.parts;
        } else if (reader.parts == 0 && reader.compressed == 0) {
            flags |= lone_leading_colon;
        } else {
            return fail(reader);
        }
        reader.flags = flags;
        reader.number = 0;
        reader.digits = 0;
        return true;
    }
    if (byte == '.') {
        // The group read so far was the first part of a dotted IPv4 tail.
        if (reader.digits == 0 || reader.digits > 3 || (reader.flags & not_decimal) != 0 || reader.parts > 6) {
            return fail(reader);
        }
        std::uint32_t decimal = 0;
        for (int nibble = reader.digits - 1; nibble >= 0; --nibble) {
            decimal = decimal * 10 + ((reader.number >> (4U * static_cast<unsigned>(nibble))) & 0xfU);
        }
        if ((reader.digits > 1 && (reader.number >> (4U * (reader.digits - 1U))) == 0) || decimal > 255) {
            return fail(reader);
        }
        keep_byte(reader, std::size_t{reader.parts} * 2, decimal);
        reader.flags = in_dotted_tail;
        reader.remaining = 1;
        reader.number = 0;
        reader.digits = 0;
        return true;
    }
    const int value = hex_value(byte);
    if (value < 0 || reader.digits == 4) {
        return fail(reader);
    }
    reader.number = reader.number * 16 + static_cast<std::uint32_t>(value);
    ++reader.digits;
    reader.flags = static_cast<std::uint8_t>((reader.flags & not_decimal) | (value > 9 ? not_decimal : 0));
    return true;
}

bool read_protocol_byte(proxy_header_reader& reader, char byte) {
    if (byte == ' ' || byte == '\r') {
        for (std::size_t word = 0; word < protocol_words.size(); ++word) {
            if ((reader.flags & (1U << word)) != 0 && reader.digits == protocol_words[word].size()) {
                if (word == 2) {  // UNKNOWN: whatever follows, to the end of the line
                    reader.family = 0;
                    reader.field = byte == ' ' ? unknown_rest : line_feed;
                    return true;
                }
                if (byte == '\r') {
                    return fail(reader);
                }
                reader.family = word == 0 ? 4 : 6;
                start_next_field(reader);
                return true;
            }
        }
        return fail(reader);
    }
    for (std::size_t word = 0; word < protocol_words.size(); ++word) {
        if (reader.digits >= protocol_words[word].size() || protocol_words[word][reader.digits] != byte) {
            reader.flags = static_cast<std::uint8_t>(reader.flags & ~(1U << word));
        }
    }
    ++reader.digits;
    return reader.flags != 0 || fail(reader);
}

bool read_port_byte(proxy_header_reader& reader, char byte) {
    const char end = reader.field == source_port ? ' ' : '\r';
    if (byte == end) {
        if (reader.digits == 0) {
            return fail(reader);
        }
        if (reader.field == destination_port) {
            reader.field = line_feed;
        } else {
            start_next_field(reader);
        }
        return true;
    }
    return take_decimal_digit(reader, byte, 65535);
}

// One byte of a version 1 line.
void read_line_byte(proxy_header_reader& reader, char byte) {
    if (++reader.taken > longest_line) {
        fail(reader);
        return;
    }
    if (byte == '\n' && reader.field != line_feed) {
        fail(reader);  // a lone LF
        return;
    }
    if (byte == '\r' && reader.field != destination_port && reader.field != protocol && reader.field != unknown_rest) {
        fail(reader);  // a CR where the line cannot end
        return;
    }
    switch (static_cast<line_field>(reader.field)) {
    case start_word:
        if (byte != line_start[reader.taken - 1U]) {
            fail(reader);
        } else if (reader.taken == line_start.size()) {
            start_next_field(reader);
            reader.flags = 0x7;  // every protocol word may still match
        }
        break;
    case protocol:
        read_protocol_byte(reader, byte);
        break;
    case source_address:
    case destination_address:
        if (reader.family == 4) {
            read_ipv4_byte(reader, byte);
        } else {
            read_ipv6_byte(reader, byte);
        }
        break;
    case source_port:
    case destination_port:
        read_port_byte(reader, byte);
        break;
    case line_feed:
        if (byte != '\n') {
            fail(reader);
        } else {
            reader.verdict = reader.family == 0 ? proxy_verdict::own_addresses : proxy_verdict::client;
        }
        break;
    case unknown_rest:
        if (byte == '\r') {
            reader.field = line_feed;
        }
        break;
    }
}

std::size_t address_length(std::uint8_t family) {
    return family == tcp_over_ipv4 ? 4 : 16;
}

// Version 2, once its 16 fixed bytes are in.
void judge_fixed_part(proxy_header_reader& reader) {
    const auto needs = [&](std::uint16_t least, stage next) {
        if (reader.remaining < least) {
            fail(reader);
        } else {
            reader.at = next;
            reader.taken = 0;
        }
    };
    if (reader.command == command_local) {
        needs(0, stage::rest);
        return;
    }
    switch (reader.family) {
    case unspecified:
        needs(0, stage::rest);
        break;
    case tcp_over_ipv4:
        needs(12, stage::addresses);
        if (reader.verdict != proxy_verdict::invalid) {
            reader.client[10] = 0xff;
            reader.client[11] = 0xff;
        }
        break;
    case tcp_over_ipv6:
        needs(36, stage::addresses);
        break;
    case udp_over_ipv4:
    case udp_over_ipv6:
    case unix_stream:
    case unix_datagram:
        needs(reader.family == udp_over_ipv4 ? 12 : reader.family == udp_over_ipv6 ? 36 : 216, stage::rest);
        if (reader.verdict != proxy_verdict::invalid) {
            reader.verdict = proxy_verdict::not_served;
        }
        break;
    default:
        fail(reader);
        break;
    }
}

void finish_binary(proxy_header_reader& reader) {
    const bool carries_client =
        reader.command == command_proxy && (reader.family == tcp_over_ipv4 || reader.family == tcp_over_ipv6);
    reader.verdict = carries_client ? proxy_verdict::client : proxy_verdict::own_addresses;
}

void read_binary_byte(proxy_header_reader& reader, std::uint8_t byte) {
    switch (reader.at) {
    case stage::signature:
        if (byte != signature[reader.taken]) {
            fail(reader);
        } else if (++reader.taken == signature.size()) {
            reader.at = stage::fixed_part;
            reader.taken = 0;
        }
        break;
    case stage::fixed_part:
        switch (reader.taken++) {
        case 0:
            if ((byte >> 4U) != 2 || (byte & 0xfU) > command_proxy) {
                fail(reader);
            }
            reader.command = byte & 0xfU;
            break;
        case 1:
            reader.family = byte;
            break;
        case 2:
            reader.remaining = static_cast<std::uint16_t>(byte << 8U);
            break;
        default:
            reader.remaining = static_cast<std::uint16_t>(reader.remaining | byte);
            judge_fixed_part(reader);
            break;
        }
        break;
    case stage::addresses: {
        const std::size_t length = address_length(reader.family);
        reader.client[16 - length + reader.taken] = byte;
        --reader.remaining;
        if (++reader.taken == length) {
            reader.at = stage::rest;
        }
        break;
    }
    default:
        break;
    }
}

}  // namespace

std::size_t read_proxy_header(proxy_header_reader& reader, std::string_view piece) {
    std::size_t used = 0;
    while (used < piece.size() && reader.verdict == proxy_verdict::incomplete) {
        if (reader.at == stage::rest) {
            if (reader.remaining == 0) {
                if (reader.verdict == proxy_verdict::incomplete) {
                    finish_binary(reader);
                }
                break;
            }
            const std::size_t skipped = std::min<std::size_t>(reader.remaining, piece.size() - used);
            reader.remaining = static_cast<std::uint16_t>(reader.remaining - skipped);
            used += skipped;
            continue;
        }
        const char byte = piece[used++];
        if (reader.at == stage::first_byte) {
            reader.at = byte == 'P'                               ? stage::line
                        : byte == static_cast<char>(signature[0]) ? stage::signature
                                                                  : stage::first_byte;
            if (reader.at == stage::first_byte) {
                fail(reader);
                break;
            }
        }
        if (reader.at == stage::line) {
            read_line_byte(reader, byte);
        } else {
            read_binary_byte(reader, static_cast<std::uint8_t>(byte));
        }
    }
    if (reader.at == stage::rest && reader.remaining == 0 && reader.verdict == proxy_verdict::incomplete) {
        finish_binary(reader);
    }
    return used;
}

bool parse_address(std::string_view text, std::array<std::uint8_t, 16>& address, bool& is_ipv4) {
    is_ipv4 = true;
    for (const char byte : text) {
        is_ipv4 = is_ipv4 && byte != ':';
    }
    proxy_header_reader reader;
    reader.field = source_address;
    reader.family = is_ipv4 ? 4 : 6;
    const auto read_byte = [&](char byte) {
        return is_ipv4 ? read_ipv4_byte(reader, byte) : read_ipv6_byte(reader, byte);
    };
    for (const char byte : text) {
        if (byte == ' ' || !read_byte(byte)) {
            return false;
        }
    }
    if (!read_byte(' ')) {
        return false;
    }
    address = reader.client;
    return true;
}
