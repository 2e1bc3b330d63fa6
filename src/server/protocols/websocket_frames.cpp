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

// The first byte: FIN, three reserved bits that must be clear, the opcode.
void read_first_byte(frame_reader& reader, std::uint8_t byte) {
    reader.final = (byte & 0x80U) != 0;
    reader.opcode = byte & 0x0fU;
    const bool known = reader.opcode == opcode_continuation || reader.opcode == opcode_text ||
                       reader.opcode == opcode_binary || reader.opcode == opcode_close ||
                       reader.opcode == opcode_ping || reader.opcode == opcode_pong;
    const bool in_place = reader.opcode == opcode_continuation ? reader.in_message
                          : is_control(reader.opcode)          ? reader.final
                                                               : !reader.in_message;
    if ((byte & 0x70U) != 0 || !known || !in_place) {
        stop(reader, frames_verdict::protocol_error);
        return;
    }
    reader.now = stage::second_byte;
}

// Ends the frame whose payload has all come.
void end_frame(frame_reader& reader) {
    switch (reader.opcode) {
    case opcode_close:
        stop(reader, frames_verdict::closed);
        break;
    case opcode_ping:
        reader.ping = reader.control;
        reader.ping_length = reader.control_length;
        reader.pong_due = true;
        break;
    case opcode_pong:
        break;
    default:
        reader.in_message = !reader.final;
        break;
    }
    reader.now = stage::first_byte;
}

// The payload's length, once all its bytes are in: control frames are
// short, data frames at most longest_data_frame.
void judge_length(frame_reader& reader) {
    if (is_control(reader.opcode) && reader.remaining > longest_control_payload) {
        stop(reader, frames_verdict::protocol_error);
    } else if (reader.remaining > longest_data_frame) {
        stop(reader, frames_verdict::too_big);
    } else {
        reader.now = stage::mask;
        reader.mask_taken = 0;
        if (reader.opcode == opcode_ping) {
            reader.control_length = 0;
        }
    }
}

void read_second_byte(frame_reader& reader, std::uint8_t byte) {
    if ((byte & 0x80U) == 0) {
        stop(reader, frames_verdict::protocol_error);  // a client's frames are masked
        return;
    }
    const std::uint8_t length = byte & 0x7fU;
    reader.remaining = length < 126 ? length : 0;
    reader.length_bytes = length == 126 ? 2 : length == 127 ? 8 : 0;
    if (reader.length_bytes > 0) {
        reader.now = stage::length;
    } else {
        judge_length(reader);
    }
}

void read_length_byte(frame_reader& reader, std::uint8_t byte) {
    if (reader.remaining > (~std::uint64_t{0} >> 9U)) {
        stop(reader, frames_verdict::too_big);  // a length past 2^63: no such frame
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
                const auto byte = static_cast<char>(static_cast<std::uint8_t>(piece[read.used + at]) ^
                                                    reader.mask[reader.mask_taken]);
                reader.mask_taken = static_cast<std::uint8_t>((reader.mask_taken + 1) % reader.mask.size());
                if (reader.opcode == opcode_ping) {
                    reader.control[reader.control_length++] = byte;
                } else if (!is_control(reader.opcode)) {
                    piece[read.data++] = byte;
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
    for (const std::string_view part : {key, guid}) {
        sha1_update(&hashing, part.size(), reinterpret_cast<const std::uint8_t*>(part.data()));
    }
    std::array<std::uint8_t, SHA1_DIGEST_SIZE> digest{};
    sha1_digest(&hashing, digest.size(), digest.data());
    static_assert(BASE64_ENCODE_RAW_LENGTH(SHA1_DIGEST_SIZE) == std::tuple_size_v<websocket_accept>);
    websocket_accept accept{};
    base64_encode_raw(accept.data(), digest.size(), digest.data());
    return accept;
}
