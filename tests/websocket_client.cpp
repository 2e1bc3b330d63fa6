/*
 * Builds the bytes a WebSocket client sends and takes apart what a server sends back. Outgoing
 * text goes through framed, which chooses the cuts and leaves the byte layout of each piece to
 * client_frame. Incoming bytes are first gathered until the connection ends, then
 * websocket_reply_of splits them into head and frames, and the reply's own methods search those
 * frames. The mask generator is the one piece of state kept between calls, and each thread has its
 * own.
 */
#include "websocket_client.hpp"

#include <array>
#include <random>

std::string upgrade_request(std::string_view path, std::string_view host, std::string_view origin,
                            std::string_view key) {
    std::string request = "GET " + std::string(path) + " HTTP/1.1\r\nHost: " + std::string(host) +
                          "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + std::string(key) +
                          "\r\nSec-WebSocket-Version: 13\r\n";
    if (!origin.empty()) {
        request += "Origin: " + std::string(origin) + "\r\n";
    }
    return request + "\r\n";
}

std::string client_frame(std::uint8_t opcode, std::string_view payload, bool final, bool masked) {
    std::string frame;
    // The opcode is not narrowed to four bits, so a larger value would spill into the reserved
    // bits or FIN. A final text frame starts with 0x81, an unfinished one with 0x01.
    frame += static_cast<char>((final ? 0x80U : 0U) | opcode);
    const unsigned mask_bit = masked ? 0x80U : 0U;
    // 126 and 127 in the 7-bit field announce a longer length, so 125 is the largest size written
    // directly. A payload of 300 bytes gives 126, then 0x01 0x2c, high byte first.
    if (payload.size() < 126) {
        frame += static_cast<char>(mask_bit | payload.size());
    } else if (payload.size() <= 0xffff) {
        frame += static_cast<char>(mask_bit | 126U);
        frame += static_cast<char>(payload.size() >> 8U);
        frame += static_cast<char>(payload.size() & 0xffU);
    } else {
        frame += static_cast<char>(mask_bit | 127U);
        for (int shift = 56; shift >= 0; shift -= 8) {
            frame += static_cast<char>((payload.size() >> static_cast<unsigned>(shift)) & 0xffU);
        }
    }
    // Seeded once per thread, so masked frames differ from run to run and can't be compared byte
    // for byte.
    static thread_local std::mt19937 generator(std::random_device{}());
    std::array<char, 4> mask{};
    for (char& byte : mask) {
        byte = masked ? static_cast<char>(generator()) : '\0';
    }
    if (masked) {
        frame.append(mask.data(), mask.size());
    }
    // An unmasked frame keeps an all-zero mask, which leaves the payload unchanged under XOR, so
    // both kinds share this loop.
    for (std::size_t at = 0; at < payload.size(); ++at) {
        frame += static_cast<char>(payload[at] ^ mask[at % 4]);
    }
    return frame;
}

std::string framed(std::string_view input, framing how) {
    constexpr std::uint8_t text = 0x1;
    constexpr std::uint8_t continuation = 0x0;
    switch (how) {
    case framing::one_frame:
        return client_frame(text, input);
    case framing::a_frame_a_byte: {
        std::string frames;
        for (const char byte : input) {
            frames += client_frame(text, std::string_view(&byte, 1));
        }
        return frames;
    }
    case framing::three_fragments: {
        // The last fragment takes the remainder: "5738\n" has a third of 1 and becomes "5", "7"
        // and "38\n". Input under three bytes still makes three frames, the first two empty.
        const std::size_t third = input.size() / 3;
        return client_frame(text, input.substr(0, third), false) +
               client_frame(continuation, input.substr(third, third), false) +
               client_frame(continuation, input.substr(2 * third), true);
    }
    }
    return {};
}

std::string websocket_reply::data() const {
    std::string joined;
    for (const server_frame& frame : frames) {
        // Continuation frames count as data, otherwise a fragmented message would lose all but its
        // first part. Boundaries between messages are not kept.
        if (frame.opcode == 0x1 || frame.opcode == 0x2 || frame.opcode == 0x0) {
            joined += frame.payload;
        }
    }
    return joined;
}

std::optional<std::uint16_t> websocket_reply::close_code() const {
    for (const server_frame& frame : frames) {
        if (frame.opcode == 0x8 && frame.payload.size() >= 2) {
            // Each byte is made unsigned first, since a signed char of 0xe8 would widen to a
            // negative number and spoil the code. 0x03 0xe8 gives 1000.
            return static_cast<std::uint16_t>((static_cast<std::uint8_t>(frame.payload[0]) << 8U) |
                                              static_cast<std::uint8_t>(frame.payload[1]));
        }
    }
    return std::nullopt;
}

std::string websocket_reply::close_reason() const {
    for (const server_frame& frame : frames) {
        if (frame.opcode == 0x8 && frame.payload.size() > 2) {
            return frame.payload.substr(2);
        }
    }
    return {};
}

websocket_reply read_websocket_reply(int connection, std::chrono::milliseconds limit) {
    return websocket_reply_of(read_until_closed(connection, limit));
}

websocket_reply websocket_reply_of(const until_closed& got) {
    websocket_reply reply;
    reply.how = got.how;
    const std::size_t head_end = got.received.find("\r\n\r\n");
    reply.head = got.received.substr(0, head_end);
    reply.status_line = reply.head.substr(0, reply.head.find("\r\n"));
    // Without a complete head or a 101 status the frames stay empty and frames_whole stays true,
    // so a refusal is told by its status line.
    if (head_end == std::string::npos || reply.status_line.find(" 101 ") == std::string::npos) {
        return reply;
    }
    std::string_view rest = std::string_view(got.received).substr(head_end + 4);
    while (!rest.empty()) {
        if (rest.size() < 2) {
            reply.frames_whole = false;
            break;
        }
        server_frame frame;
        frame.final = (static_cast<std::uint8_t>(rest[0]) & 0x80U) != 0;
        frame.opcode = static_cast<std::uint8_t>(rest[0]) & 0x0fU;
        std::size_t length = static_cast<std::uint8_t>(rest[1]) & 0x7fU;
        std::size_t head = 2;
        // With fewer than four bytes left, the length stays 126 and the size check below reports
        // the frame as cut short.
        if (length == 126 && rest.size() >= 4) {
            length = (std::size_t{static_cast<std::uint8_t>(rest[2])} << 8U) | static_cast<std::uint8_t>(rest[3]);
            head = 4;
        }
        if (rest.size() < head + length || (static_cast<std::uint8_t>(rest[1]) & 0x80U) != 0) {
            reply.frames_whole = false;  // cut short, or masked as no server frame is
            break;
        }
        frame.payload = std::string(rest.substr(head, length));
        reply.frames.push_back(frame);
        rest.remove_prefix(head + length);
    }
    return reply;
}
