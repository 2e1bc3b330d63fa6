#pragma once

// A WebSocket client of the tests' own (RFC 6455): the opening handshake it
// sends, the masked frames a browser sends, and what a server sends back,
// read whole and taken apart: the answer's head, then its frames.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "child_process.hpp"

// RFC 6455's own example key, and the accept value it must draw.
inline constexpr std::string_view example_key = "dGhlIHNhbXBsZSBub25jZQ==";
inline constexpr std::string_view example_accept = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";

// GET `path` with an upgrade to WebSocket, for `host`, from `origin` (none
// when empty).
std::string upgrade_request(std::string_view path, std::string_view host, std::string_view origin,
                            std::string_view key = example_key);

// A frame as a client sends it: masked (unless `masked` is false), with the
// opcode, FIN when `final`, and a length of the smallest form.
std::string client_frame(std::uint8_t opcode, std::string_view payload, bool final = true, bool masked = true);

// `input` as text frames: whole, a frame a byte, or in three fragments.
enum class framing : std::uint8_t { one_frame, a_frame_a_byte, three_fragments };
std::string framed(std::string_view input, framing how);

struct server_frame {
    std::uint8_t opcode = 0;
    bool final = false;
    std::string payload;
};

// What came back: the answer's head, its frames, and how reading ended.
struct websocket_reply {
    std::string status_line;
    std::string head;  // without the empty line
    std::vector<server_frame> frames;
    bool frames_whole = true;  // no frame was cut short
    ending how = ending::time_ran_out;

    // The payloads of the data frames, joined; and the close frame's code
    // and reason.
    [[nodiscard]] std::string data() const;
    [[nodiscard]] std::optional<std::uint16_t> close_code() const;
    [[nodiscard]] std::string close_reason() const;
};

// What a server sent and how it ended, taken apart.
websocket_reply websocket_reply_of(const until_closed& got);

// Reads from `connection` until the server closes, and takes it apart.
websocket_reply read_websocket_reply(int connection,
                                     std::chrono::milliseconds limit = std::chrono::milliseconds(10000));
