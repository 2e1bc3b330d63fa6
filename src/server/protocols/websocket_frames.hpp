#pragma once

// WebSocket frames (RFC 6455): reading those a client sends, handed over in
// pieces as they arrive, as the other readers are; and the heads of those
// the server sends. A client's frames must be masked; data frames of any
// length carry the input, which is unmasked where it lies; a ping is kept
// for its pong, the last one read whole; a close ends the reading. What
// breaks the protocol ends it (1002), and so does text that is not UTF-8
// (1007), as soon as what has come can no longer be. And the handshake's
// accept value.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

// base64(SHA-1(the client's Sec-WebSocket-Key + RFC 6455's GUID)): the 20
// bytes of the digest in 28 characters.
using websocket_accept = std::array<char, 28>;
websocket_accept accept_value_of(std::string_view key);

inline constexpr std::size_t longest_control_payload = 125;

inline constexpr std::uint16_t close_normal = 1000;
inline constexpr std::uint16_t close_protocol_error = 1002;
inline constexpr std::uint16_t close_not_utf8 = 1007;

enum class frames_verdict : std::uint8_t {
    reading,         // more frames may come
    closed,          // the client sent its close frame
    protocol_error,  // 1002
    not_utf8,        // 1007
};

// UTF-8 checked a byte at a time (RFC 3629): the bytes the character being
// read still needs, and the range the next one may take.
struct utf8_check {
    std::uint8_t needed = 0;
    std::uint8_t low = 0x80;
    std::uint8_t high = 0xbf;
};

struct frame_reader {
    enum class stage : std::uint8_t { first_byte, second_byte, length, mask, payload };
    frames_verdict verdict = frames_verdict::reading;
    stage now = stage::first_byte;
    std::uint8_t opcode = 0;        // of the frame being read
    bool final = false;             // it ends its message
    bool in_message = false;        // a fragmented data message goes on
    bool text = false;              // the data message being read is text
    utf8_check utf8;                // of the text so far
    std::uint8_t length_bytes = 0;  // of its extended length still to come
    std::uint8_t mask_taken = 0;    // bytes of its mask so far, then where the mask stands
    std::array<std::uint8_t, 4> mask{};
    std::uint64_t remaining = 0;  // bytes of its payload still to come
    // The payload of the ping or the close being read, as it comes.
    std::array<char, longest_control_payload> control{};
    std::uint8_t control_length = 0;
    // That of the last ping read whole, kept for its pong.
    std::array<char, longest_control_payload> ping{};
    std::uint8_t ping_length = 0;
    bool pong_due = false;  // a ping came whole and its pong has not been sent
};

struct frames_read {
    std::size_t used = 0;  // bytes of the piece read, all of it unless a verdict stopped it
    std::size_t data = 0;  // bytes of data, unmasked and moved to the piece's start
};

// Reads `piece`, the next bytes of the connection, leaving in its first
// `data` bytes the data payload it held, in order and unmasked.
frames_read read_frames(frame_reader& reader, std::span<char> piece);

// The head of a frame the server sends (never masked): FIN, the opcode and
// the payload's length, in two or four bytes.
struct frame_head {
    std::array<char, 4> bytes{};
    std::uint8_t length = 0;
    [[nodiscard]] std::string_view view() const { return {bytes.data(), length}; }
};
constexpr std::uint8_t opcode_text = 0x1;
constexpr std::uint8_t opcode_close = 0x8;
constexpr std::uint8_t opcode_ping = 0x9;
constexpr std::uint8_t opcode_pong = 0xA;

constexpr frame_head head_of_frame(std::uint8_t opcode, std::size_t payload_length) {
    frame_head head;
    head.bytes[0] = static_cast<char>(0x80U | opcode);
    if (payload_length <= longest_control_payload) {
        head.bytes[1] = static_cast<char>(payload_length);
        head.length = 2;
    } else {
        head.bytes[1] = static_cast<char>(126);
        head.bytes[2] = static_cast<char>((payload_length >> 8U) & 0xffU);
        head.bytes[3] = static_cast<char>(payload_length & 0xffU);
        head.length = 4;
    }
    return head;
}
