/*
 * Recognises a header of either version byte by byte, with all progress kept in the reader, so
 * input may be cut anywhere between calls. The first byte chooses the path: a text line is
 * gathered and judged at its LF, while a binary header passes through signature, fixed part,
 * addresses and skipping. Any verdict but incomplete ends the loop in read_proxy_header. A new
 * connection needs a fresh reader, since nothing here resets one.
 */
#include "proxy_header.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <optional>
#include <system_error>

namespace {

using stage = proxy_header_reader::stage;

constexpr std::array<std::uint8_t, 12> signature = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D,
                                                    0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};
constexpr std::string_view start_word = "PROXY ";

// Version 2's families and transports, and commands.
constexpr std::uint8_t unspecified = 0x00;
constexpr std::uint8_t tcp_over_ipv4 = 0x11;
constexpr std::uint8_t udp_over_ipv4 = 0x12;
constexpr std::uint8_t tcp_over_ipv6 = 0x21;
constexpr std::uint8_t udp_over_ipv6 = 0x22;
constexpr std::uint8_t unix_stream = 0x31;
constexpr std::uint8_t unix_datagram = 0x32;
constexpr std::uint8_t command_local = 0x0;
constexpr std::uint8_t command_proxy = 0x1;

void fail(proxy_header_reader& reader) {
    reader.verdict = proxy_verdict::invalid;
}

// The next field of a version 1 line, up to the next space; `rest` moves
// past it and its space. Empty where two spaces meet.
std::string_view next_field(std::string_view& rest) {
    // Without a space left, find gives npos, which the minimum turns into the whole rest; the
    // minimum below keeps remove_prefix within the view for that last field.
    const std::size_t space = std::min(rest.find(' '), rest.size());
    const std::string_view field = rest.substr(0, space);
    rest.remove_prefix(std::min(space + 1, rest.size()));
    return field;
}

// An address of the family the protocol word names, in a form inet_pton
// reads (never IPv4 under TCP6, nor the other way round).
bool read_line_address(std::string_view field, bool ipv6, ip_address& address) {
    const std::optional<ip_address> read = read_address(field);
    // The text tells the family, since an IPv4 address is held in IPv4-mapped form once read.
    if (!read || ipv6 != (field.find(':') != std::string_view::npos)) {
        return false;
    }
    address = *read;
    return true;
}

// Decimal, without a sign or a leading zero, at most 65535.
bool is_port(std::string_view field) {
    unsigned port = 0;
    const auto [end, failure] = std::from_chars(field.data(), field.data() + field.size(), port);
    // An empty field fails in from_chars, so field[0] is not reached. "0" passes, "080" fails on
    // its leading zero, and "80 " fails because the number ends before the field does.
    return failure == std::errc() && end == field.data() + field.size() && port <= 65535 &&
           (field.size() == 1 || field[0] != '0') && field[0] != '+';
}

// A whole version 1 line, CRLF at its end and nowhere else.
proxy_verdict judge_line(std::string_view line, ip_address& client) {
    if (line.size() < 2 || line.substr(line.size() - 2) != "\r\n") {
        return proxy_verdict::invalid;
    }
    // The subtraction cannot wrap: read_line_byte has matched the six bytes of the start word,
    // none of them CR or LF, so a line ending in CRLF has at least eight.
    std::string_view rest = line.substr(start_word.size(), line.size() - start_word.size() - 2);
    if (rest.find_first_of("\r\n") != std::string_view::npos) {
        return proxy_verdict::invalid;
    }
    const std::string_view protocol = next_field(rest);
    if (protocol == "UNKNOWN") {
        return proxy_verdict::own_addresses;
    }
    if (protocol != "TCP4" && protocol != "TCP6") {
        return proxy_verdict::invalid;
    }
    const bool ipv6 = protocol == "TCP6";
    ip_address destination{};
    // The chain runs left to right, which hands the fields out in order. The last port is all of
    // `rest`, so a further field or a trailing space makes the line invalid.
    const bool valid = read_line_address(next_field(rest), ipv6, client) &&
                       read_line_address(next_field(rest), ipv6, destination) && is_port(next_field(rest)) &&
                       is_port(rest);
    return valid ? proxy_verdict::client : proxy_verdict::invalid;
}

// One byte of a version 1 line: the start word is held to as it comes, a CR
// must be followed by LF, and the line is read whole at its LF.
void read_line_byte(proxy_header_reader& reader, char byte) {
    const bool after_carriage_return = reader.line_length > 0 && reader.line[reader.line_length - 1] == '\r';
    // Room is checked before the byte is stored: a line of 107 bytes with its LF fits, and a 108th
    // byte fails.
    if (reader.line_length == reader.line.size() ||
        (reader.line_length < start_word.size() && byte != start_word[reader.line_length]) ||
        (after_carriage_return && byte != '\n')) {
        fail(reader);
        return;
    }
    reader.line[reader.line_length++] = byte;
    if (byte == '\n') {
        reader.verdict = judge_line(std::string_view(reader.line.data(), reader.line_length), reader.client);
    }
}

// Version 2, once its 16 fixed bytes are in: what its length must hold.
void judge_fixed_part(proxy_header_reader& reader) {
    const auto needs = [&](std::uint16_t least, stage next) {
        // A length too short for the family's addresses fails here, so the countdown in the
        // addresses stage cannot pass below zero.
        if (reader.remaining < least) {
            fail(reader);
        } else {
            reader.now = next;
            reader.taken = 0;
        }
    };
    if (reader.command == command_local) {
        needs(0, stage::skipping);
        return;
    }
    switch (reader.family) {
    case unspecified:
        needs(0, stage::skipping);
        break;
    case tcp_over_ipv4:
        // Two 4-byte addresses and two 2-byte ports make 12. Bytes 10 and 11 mark the IPv4-mapped
        // form; the ten before them are still zero from the reader's start.
        needs(12, stage::addresses);
        reader.client[10] = 0xff;
        reader.client[11] = 0xff;
        break;
    case tcp_over_ipv6:
        needs(36, stage::addresses);
        break;
    case udp_over_ipv4:
    case udp_over_ipv6:
    case unix_stream:
    case unix_datagram:
        needs(reader.family == udp_over_ipv4 ? 12 : reader.family == udp_over_ipv6 ? 36 : 216, stage::skipping);
        // The length was judged first, so a header too short for its family stays invalid.
        if (reader.verdict != proxy_verdict::invalid) {
            reader.verdict = proxy_verdict::not_served;
        }
        break;
    default:
        fail(reader);
        break;
    }
}

void read_fixed_byte(proxy_header_reader& reader, std::uint8_t byte) {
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
        // The length comes high byte first: 0x01 then 0x2C gives 0x0100 | 0x2C, or 300.
        reader.remaining = static_cast<std::uint16_t>(byte << 8U);
        break;
    default:
        reader.remaining = static_cast<std::uint16_t>(reader.remaining | byte);
        judge_fixed_part(reader);
        break;
    }
}

void read_binary_byte(proxy_header_reader& reader, std::uint8_t byte) {
    switch (reader.now) {
    case stage::signature:
        if (byte != signature[reader.taken]) {
            fail(reader);
        } else if (++reader.taken == signature.size()) {
            reader.now = stage::fixed_part;
            reader.taken = 0;
        }
        break;
    case stage::fixed_part:
        read_fixed_byte(reader, byte);
        break;
    case stage::addresses: {
        const std::size_t length = reader.family == tcp_over_ipv4 ? 4 : 16;
        // IPv4 fills bytes 12 to 15, IPv6 bytes 0 to 15. Of an IPv4 length of 12, four are taken
        // here and the other 8, destination and ports, are skipped.
        reader.client[16 - length + reader.taken] = byte;
        --reader.remaining;
        if (++reader.taken == length) {
            reader.now = stage::skipping;
        }
        break;
    }
    default:
        break;
    }
}

void finish_binary(proxy_header_reader& reader) {
    const bool carries_client =
        reader.command == command_proxy && (reader.family == tcp_over_ipv4 || reader.family == tcp_over_ipv6);
    if (reader.verdict == proxy_verdict::incomplete) {
        reader.verdict = carries_client ? proxy_verdict::client : proxy_verdict::own_addresses;
    }
}

}  // namespace

std::size_t read_proxy_header(proxy_header_reader& reader, std::string_view piece) {
    std::size_t used = 0;
    while (used < piece.size() && reader.verdict == proxy_verdict::incomplete) {
        if (reader.now == stage::skipping) {
            const std::size_t skipped = std::min<std::size_t>(reader.remaining, piece.size() - used);
            reader.remaining = static_cast<std::uint16_t>(reader.remaining - skipped);
            used += skipped;
            if (reader.remaining == 0) {
                finish_binary(reader);
            }
            continue;
        }
        const char byte = piece[used++];
        // The byte that picks the version is also the first one its path checks, so anything but P
        // or 0x0D fails at once.
        if (reader.now == stage::first_byte) {
            reader.now = byte == start_word[0] ? stage::line : stage::signature;
        }
        if (reader.now == stage::line) {
            read_line_byte(reader, byte);
        } else {
            read_binary_byte(reader, static_cast<std::uint8_t>(byte));
        }
    }
    // When the announced length is zero and the piece ends with the fixed part, the loop ends
    // before its skipping branch runs; without this the verdict would stay incomplete until more
    // input came.
    if (reader.now == stage::skipping && reader.remaining == 0) {
        finish_binary(reader);
    }
    return used;
}
