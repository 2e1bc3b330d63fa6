/*
 * Parses the PROXY protocol header that comes ahead of a connection's own bytes. It works byte by
 * byte and keeps its progress in the reader, so the input may be split anywhere. The first byte
 * chooses between the text line of version 1, which advances field by field through `reading`, and
 * the binary form of version 2, which advances stage by stage through `now`. Either way `verdict`
 * stays incomplete until the outcome is known, and the loop in read_proxy_header runs only that
 * long.
 */
#include "proxy_header.hpp"

#include <algorithm>
#include <array>

namespace {

using stage = proxy_header_reader::stage;
using field = proxy_header_reader::field;

constexpr std::array<std::uint8_t, 12> signature = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D,
                                                    0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};
constexpr std::string_view start_word = "PROXY ";
// Counts the closing CR and LF as well.
constexpr std::uint8_t longest_line = 107;

// Version 1's protocol words, one bit each among those still matching.
constexpr std::array<std::string_view, 3> protocol_words = {"TCP4", "TCP6", "UNKNOWN"};
// An index into protocol_words, and so also the number of its bit in `protocols_matching`; it has
// to follow any reordering there.
constexpr std::size_t unknown_word = 2;

// Version 2's families and transports, and commands.
constexpr std::uint8_t unspecified = 0x00;
// In these values the high four bits give the address family and the low four the transport.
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

void read_start_word(proxy_header_reader& reader, char byte) {
    if (byte != start_word[reader.word_length]) {
        fail(reader);
    } else if (++reader.word_length == start_word.size()) {
        reader.reading = field::protocol;
        reader.word_length = 0;
    }
}

// After the protocol word: the addresses follow, or for UNKNOWN anything.
void end_protocol(proxy_header_reader& reader, char byte) {
    for (std::size_t word = 0; word < protocol_words.size(); ++word) {
        // A word must both still match and be complete. After "TCP" the bits of TCP4 and TCP6 can
        // both be set, but length 3 fits neither, so the loop runs out and the header fails.
        if ((reader.protocols_matching & (1U << word)) == 0 || reader.word_length != protocol_words[word].size()) {
            continue;
        }
        if (word == unknown_word) {
            // Protocol 0 is what later makes the line feed yield own_addresses instead of a
            // client.
            reader.protocol = 0;
            reader.reading = byte == ' ' ? field::unknown_rest : field::line_feed;
        } else if (byte == ' ') {
            reader.protocol = word == 0 ? 4 : 6;
            reader.reading = field::source_address;
            reader.address = start_address(reader.protocol == 6);
        } else {
            fail(reader);
        }
        return;
    }
    fail(reader);
}

void read_protocol(proxy_header_reader& reader, char byte) {
    if (byte == ' ' || byte == '\r') {
        end_protocol(reader, byte);
        return;
    }
    for (std::size_t word = 0; word < protocol_words.size(); ++word) {
        // The length test comes first, so a byte past the end of a word drops that word instead of
        // indexing beyond it. After "TCP4" only bit 0 can be left.
        if (reader.word_length >= protocol_words[word].size() || protocol_words[word][reader.word_length] != byte) {
            reader.protocols_matching = static_cast<std::uint8_t>(reader.protocols_matching & ~(1U << word));
        }
    }
    ++reader.word_length;
    if (reader.protocols_matching == 0) {
        fail(reader);
    }
}

void read_address_field(proxy_header_reader& reader, char byte) {
    if (byte != ' ') {
        if (!read_address_character(reader.address, byte)) {
            fail(reader);
        }
        return;
    }
    if (!finish_address(reader.address)) {
        fail(reader);
    } else if (reader.reading == field::source_address) {
        // The source is the client. The destination goes through the same parsing, so a malformed
        // one fails the header, but its value is not kept.
        reader.client = reader.address.address;
        reader.reading = field::destination_address;
        reader.address = start_address(reader.protocol == 6);
    } else {
        reader.reading = field::source_port;
    }
}

// A port: decimal, without a leading zero, at most 65535.
void read_port(proxy_header_reader& reader, char byte) {
    const char end = reader.reading == field::source_port ? ' ' : '\r';
    if (byte == end) {
        if (reader.port_digits == 0) {
            fail(reader);
            return;
        }
        reader.reading = reader.reading == field::source_port ? field::destination_port : field::line_feed;
        reader.port = 0;
        reader.port_digits = 0;
        return;
    }
    // A zero may stand alone but nothing may follow it: "0" passes, "00" and "080" fail at their
    // second digit.
    if (byte < '0' || byte > '9' || (reader.port_digits > 0 && reader.port == 0)) {
        fail(reader);
        return;
    }
    reader.port = reader.port * 10 + static_cast<std::uint32_t>(byte - '0');
    ++reader.port_digits;
    // Tested after each digit, so the value cannot grow far enough to wrap: 6553 followed by 6
    // gives 65536 and fails at once.
    if (reader.port > 65535) {
        fail(reader);
    }
}

// One byte of a version 1 line.
void read_line_byte(proxy_header_reader& reader, char byte) {
    const bool may_end = reader.reading == field::destination_port || reader.reading == field::protocol ||
                         reader.reading == field::unknown_rest;
    // The byte is counted before the test, so the 108th fails whatever it is. Catching stray CR
    // and LF here means the field readers need not look for them.
    if (++reader.line_length > longest_line || (byte == '\n' && reader.reading != field::line_feed) ||
        (byte == '\r' && !may_end)) {
        fail(reader);  // too long, a lone LF, or a CR where the line cannot end
        return;
    }
    switch (reader.reading) {
    case field::start_word:
        read_start_word(reader, byte);
        break;
    case field::protocol:
        read_protocol(reader, byte);
        break;
    case field::source_address:
    case field::destination_address:
        read_address_field(reader, byte);
        break;
    case field::source_port:
    case field::destination_port:
        read_port(reader, byte);
        break;
    case field::line_feed:
        if (byte != '\n') {
            fail(reader);
        } else {
            reader.verdict = reader.protocol == 0 ? proxy_verdict::own_addresses : proxy_verdict::client;
        }
        break;
    case field::unknown_rest:
        if (byte == '\r') {
            reader.reading = field::line_feed;
        }
        break;
    }
}

// Version 2, once its 16 fixed bytes are in: what its length must hold.
void judge_fixed_part(proxy_header_reader& reader) {
    // Moves on only if the announced length has room for the addresses. A longer one is accepted,
    // and the surplus is passed over in the skipping stage.
    const auto needs = [&](std::uint16_t least, stage next) {
        if (reader.remaining < least) {
            fail(reader);
        } else {
            reader.now = next;
            reader.taken = 0;
        }
    };
    // For this command the family byte is not examined at all.
    if (reader.command == command_local) {
        needs(0, stage::skipping);
        return;
    }
    switch (reader.family) {
    case unspecified:
        needs(0, stage::skipping);
        break;
    case tcp_over_ipv4:
        // Two 4-byte addresses and two 2-byte ports make 12; with 16-byte addresses it is 36.
        needs(12, stage::addresses);
        // The mapped prefix, ahead of the four address bytes that will fill places 12 to 15.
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
        // A length found too short has already given its verdict, and that one must stand.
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
        // The high half is the version and the low half the command: 0x21 is version 2 with
        // command_proxy, 0x20 with command_local.
        if ((byte >> 4U) != 2 || (byte & 0xfU) > command_proxy) {
            fail(reader);
        }
        reader.command = byte & 0xfU;
        break;
    case 1:
        reader.family = byte;
        break;
    case 2:
        // The length comes high byte first: 0x00 then 0x0C gives 12.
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
        // Right-aligned: an IPv4 address fills bytes 12 to 15, an IPv6 one bytes 0 to 15. The
        // source comes first, so the stage ends after one address; for IPv4 with length 12, the 8
        // bytes left are skipped.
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
    // Only an open verdict is settled, so calling this again, or after a failure, changes nothing.
    if (reader.verdict == proxy_verdict::incomplete) {
        reader.verdict = carries_client ? proxy_verdict::client : proxy_verdict::own_addresses;
    }
}

}  // namespace

// Returns how many bytes of `piece` were used. After a complete header the rest belongs to
// whatever the connection carries next; a byte that made the header fail counts as used.
std::size_t read_proxy_header(proxy_header_reader& reader, std::string_view piece) {
    std::size_t used = 0;
    while (used < piece.size() && reader.verdict == proxy_verdict::incomplete) {
        if (reader.now == stage::skipping) {
            // Passes over as much as the piece holds in one step. With nothing remaining it uses
            // no bytes, but finish_binary still settles the verdict and so ends the loop.
            const std::size_t skipped = std::min<std::size_t>(reader.remaining, piece.size() - used);
            reader.remaining = static_cast<std::uint16_t>(reader.remaining - skipped);
            used += skipped;
            if (reader.remaining == 0) {
                finish_binary(reader);
            }
            continue;
        }
        const char byte = piece[used++];
        if (reader.now == stage::first_byte) {
            // The byte that picks the version is not used up by it: the chosen reader checks it
            // below as its own first byte.
            reader.now = byte == start_word[0] ? stage::line : stage::signature;
        }
        if (reader.now == stage::line) {
            read_line_byte(reader, byte);
        } else {
            read_binary_byte(reader, static_cast<std::uint8_t>(byte));
        }
    }
    // A header whose length is 0 can end exactly with the piece, and the loop then stops before
    // reaching its skipping branch. Without this the verdict would stay incomplete until more
    // bytes came.
    if (reader.now == stage::skipping && reader.remaining == 0) {
        finish_binary(reader);
    }
    return used;
}
