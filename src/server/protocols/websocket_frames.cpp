/*
 * Decodes a client's WebSocket frames a piece at a time and computes the handshake's accept value.
 * read_frames hands head bytes one by one to the function for the current stage (first byte,
 * second byte, length, mask) and takes payload in runs. All progress is kept in the frame_reader,
 * so a piece may end anywhere, even inside a length or a character. Once the verdict leaves
 * `reading`, no further byte is consumed.
 */
#include "websocket_frames.hpp"

#include <nettle/base64.h>
#include <nettle/sha1.h>

#include <algorithm>

namespace {

using stage = frame_reader::stage;

constexpr std::uint8_t opcode_continuation = 0x0;
constexpr std::uint8_t opcode_binary = 0x2;

bool is_control(std::uint8_t opcode) {
    return (opcode & 0x8U) != 0;
}

void stop(frame_reader& reader, frames_verdict why) {
    reader.verdict = why;
}

// Whether `byte` may come next in UTF-8 after what `check` has seen.
bool takes(utf8_check& check, std::uint8_t byte) {
    if (check.needed > 0) {
        if (byte < check.low || byte > check.high) {
            // needed stays above zero, and take_frames in web_play.cpp relies on that to hold back
            // the answer.
            return false;  // the character stays cut short
        }
        // One continuation byte fewer to come. The narrower range set by the lead byte holds for
        // the second byte only, so low and high return to their defaults.
        check = {static_cast<std::uint8_t>(check.needed - 1)};
        return true;
    }
    if (byte < 0x80) {
        return true;
    }
    // 0xc0 and 0xc1 could only begin overlong forms, 0x80 to 0xbf only continue a character, and
    // above 0xf4 lie no code points.
    if (byte < 0xc2 || byte > 0xf4) {
        return false;
    }
    check.needed = byte < 0xe0 ? 1 : byte < 0xf0 ? 2 : 3;
    // The tighter bounds shut out overlong forms (after 0xe0 and 0xf0), surrogates (after 0xed)
    // and code points past U+10FFFF (after 0xf4). So 0xe0 0x80 is refused, while 0xe2 0x82 0xac
    // passes, with needed going 2, 1, 0.
    check.low = byte == 0xe0 ? 0xa0 : byte == 0xf0 ? 0x90 : 0x80;
    check.high = byte == 0xed ? 0x9f : byte == 0xf4 ? 0x8f : 0xbf;
    return true;
}

// A close's body: empty, or a code a peer may send (RFC 6455 7.4) and a
// reason in UTF-8.
frames_verdict judge_close(const frame_reader& reader) {
    if (reader.control_length == 0) {
        return frames_verdict::closed;
    }
    // Big-endian: 0x03 0xe8 gives 1000. A body of one byte gives 0, which falls outside every
    // range below, so the subspan that follows starts from a body of at least two bytes.
    const unsigned code = reader.control_length < 2 ? 0
                                                    : (unsigned{static_cast<std::uint8_t>(reader.control[0])} << 8U) |
                                                          static_cast<std::uint8_t>(reader.control[1]);
    if (!((code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) || (code >= 3000 && code <= 4999))) {
        return frames_verdict::protocol_error;
    }
    utf8_check check;
    const auto reason = std::span(reader.control).subspan(2, reader.control_length - 2U);
    const bool utf8 =
        std::ranges::all_of(reason, [&](char byte) { return takes(check, static_cast<std::uint8_t>(byte)); });
    // A reason that ends inside a character is no better than one with a wrong byte.
    return utf8 && check.needed == 0 ? frames_verdict::closed : frames_verdict::not_utf8;
}

// The first byte: FIN, three reserved bits that must be clear, the opcode.
void read_first_byte(frame_reader& reader, std::uint8_t byte) {
    reader.final = (byte & 0x80U) != 0;
    reader.opcode = byte & 0x0fU;
    // 0x0707 has bits 0 to 2 and 8 to 10 set, one for each opcode accepted.
    const bool known = ((0x0707U >> reader.opcode) & 1U) != 0;  // continuation, text, binary, close, ping, pong
    // A continuation needs a message under way, a new data frame needs none, and a control frame
    // may come between fragments but must be whole in itself.
    const bool in_place = reader.opcode == opcode_continuation ? reader.in_message
                          : is_control(reader.opcode)          ? reader.final
                                                               : !reader.in_message;
    if ((byte & 0x70U) != 0 || !known || !in_place) {
        stop(reader, frames_verdict::protocol_error);
        return;
    }
    // Set only where a message begins: continuations keep both, so a character may be split
    // between two frames, and a ping in between does not disturb it.
    if (reader.opcode == opcode_text || reader.opcode == opcode_binary) {
        reader.text = reader.opcode == opcode_text;
        reader.utf8 = {};
    }
    reader.now = stage::second_byte;
}

// Ends the frame whose payload has all come.
void end_frame(frame_reader& reader) {
    switch (reader.opcode) {
    case opcode_close:
        stop(reader, judge_close(reader));
        break;
    case opcode_ping:
        // Copied out because `control` is used again by the next control frame, perhaps before the
        // pong is made.
        reader.ping = reader.control;
        reader.ping_length = reader.control_length;
        reader.pong_due = true;
        break;
    case opcode_pong:
        break;
    default:
        // Without FIN the message goes on, and only a continuation may carry it further.
        reader.in_message = !reader.final;
        if (reader.final && reader.text && reader.utf8.needed > 0) {
            stop(reader, frames_verdict::not_utf8);  // a character cut off at the message's end
        }
        break;
    }
    reader.now = stage::first_byte;
}

// The payload's length, once all its bytes are in: control frames are
// short.
void judge_length(frame_reader& reader) {
    // Judged before any payload is read, since `control` is filled without a further check of its
    // bounds.
    if (is_control(reader.opcode) && reader.remaining > longest_control_payload) {
        stop(reader, frames_verdict::protocol_error);
    } else {
        reader.now = stage::mask;
        reader.mask_taken = 0;
        reader.control_length = 0;
    }
}

void read_second_byte(frame_reader& reader, std::uint8_t byte) {
    if ((byte & 0x80U) == 0) {
        stop(reader, frames_verdict::protocol_error);  // a client's frames are masked
        return;
    }
    const std::uint8_t length = byte & 0x7fU;
    // Up to 125 the seven bits are the length itself; 126 and 127 announce two or eight more
    // bytes, gathered from zero.
    reader.remaining = length < 126 ? length : 0;
    reader.length_bytes = length == 126 ? 2 : length == 127 ? 8 : 0;
    if (reader.length_bytes > 0) {
        reader.now = stage::length;
    } else {
        judge_length(reader);
    }
}

void read_length_byte(frame_reader& reader, std::uint8_t byte) {
    // Tested before the shift: at most 2^55 - 1 here keeps the result below 2^63. An eight-byte
    // length that begins with 0x80 has reached 2^55 by its last byte and stops there.
    if (reader.remaining > (~std::uint64_t{0} >> 9U)) {
        stop(reader, frames_verdict::protocol_error);  // a length past 2^63, whose high bit must be clear
        return;
    }
    reader.remaining = (reader.remaining << 8U) | byte;
    if (--reader.length_bytes == 0) {
        judge_length(reader);
    }
}

void read_mask_byte(frame_reader& reader, std::uint8_t byte) {
    reader.mask[reader.mask_taken++] = byte;
    if (reader.mask_taken == reader.mask.size()) {
        reader.mask_taken = 0;  // from now on, where the mask stands
        reader.now = stage::payload;
        // An empty frame has no payload byte to bring about its end, so it ends with its mask.
        if (reader.remaining == 0) {
            end_frame(reader);
        }
    }
}

}  // namespace

frames_read read_frames(frame_reader& reader, std::span<char> piece) {
    frames_read read;
    while (read.used < piece.size() && reader.verdict == frames_verdict::reading) {
        if (reader.now == stage::payload) {
            // The payload in one run: unmasked, and data moved to the front.
            const auto run =
                static_cast<std::size_t>(std::min<std::uint64_t>(reader.remaining, piece.size() - read.used));
            for (std::size_t at = 0; at < run; ++at) {
                const auto byte = static_cast<std::uint8_t>(static_cast<std::uint8_t>(piece[read.used + at]) ^
                                                            reader.mask[reader.mask_taken]);
                // The place in the mask outlives the piece, so a payload split after 5 bytes goes
                // on with mask byte 1.
                reader.mask_taken = static_cast<std::uint8_t>((reader.mask_taken + 1) % reader.mask.size());
                if (is_control(reader.opcode)) {
                    reader.control[reader.control_length++] = static_cast<char>(byte);
                } else if (reader.text && !takes(reader.utf8, byte)) {
                    stop(reader, frames_verdict::not_utf8);
                    // Counts the offending byte as used; the data already moved to the front stays
                    // valid for the caller.
                    read.used += at + 1;
                    return read;
                } else {
                    // Writing in place overwrites nothing unread: data grows by at most one for
                    // each byte read, and the frame's head bytes were read before it.
                    piece[read.data++] = static_cast<char>(byte);
                }
            }
            read.used += run;
            reader.remaining -= run;
            if (reader.remaining == 0) {
                end_frame(reader);
            }
            continue;
        }
        const auto byte = static_cast<std::uint8_t>(piece[read.used++]);
        switch (reader.now) {
        case stage::first_byte:
            read_first_byte(reader, byte);
            break;
        case stage::second_byte:
            read_second_byte(reader, byte);
            break;
        case stage::length:
            read_length_byte(reader, byte);
            break;
        case stage::mask:
            read_mask_byte(reader, byte);
            break;
        case stage::payload:
            break;
        }
    }
    return read;
}

websocket_accept accept_value_of(std::string_view key) {
    constexpr std::string_view guid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    sha1_ctx hashing{};
    sha1_init(&hashing);
    // The key goes in as the text the client sent, not decoded from base64, with the protocol's
    // fixed GUID after it.
    for (const std::string_view part : {key, guid}) {
        sha1_update(&hashing, part.size(), reinterpret_cast<const std::uint8_t*>(part.data()));
    }
    std::array<std::uint8_t, SHA1_DIGEST_SIZE> digest{};
    sha1_digest(&hashing, digest.size(), digest.data());
    // 20 bytes of digest make 28 characters, padding included. base64_encode_raw adds no NUL, so
    // the array has to be exactly that long.
    static_assert(BASE64_ENCODE_RAW_LENGTH(SHA1_DIGEST_SIZE) == std::tuple_size_v<websocket_accept>);
    websocket_accept accept{};
    base64_encode_raw(accept.data(), digest.size(), digest.data());
    return accept;
}
