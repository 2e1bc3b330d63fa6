#pragma once

// Reading the head of an HTTP/1.0 or 1.1 request, handed over in pieces of
// any size as they arrive, as the other readers are, as RFC 9112 and 9110
// have it (pennonryd(8) tells what it refuses). It keeps between pieces only
// what this server needs: the method, the target, and the few fields a
// WebSocket handshake needs, each within a bound; the lists it needs are
// read token by token, whatever their length, and the framing fields are
// checked; every other field is skipped.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

inline constexpr std::size_t longest_request_head = 8192;

enum class request_verdict : std::uint8_t {
    incomplete,  // more of the head is needed
    complete,    // the head has ended: its fields are read
    too_long,    // longer than longest_request_head (431)
    malformed,   // not a request head this reader accepts (400)
};

enum class http_method : std::uint8_t { get, head, other };

// A field's value, kept up to `room` bytes; one that does not fit is marked
// so rather than cut.
template <std::size_t room>
struct bounded_text {
    std::array<char, room> text{};
    std::uint16_t length = 0;
    bool overflowed = false;

    void add(char byte) {
        if (length < room) {
            text[length++] = byte;
        } else {
            overflowed = true;
        }
    }
    void add(std::string_view bytes) {
        for (const char byte : bytes) {
            add(byte);
        }
    }
    [[nodiscard]] std::string_view view() const { return {text.data(), length}; }
};

struct http_request_reader {
    enum class stage : std::uint8_t { method, target, version, field_start, field_name, field_value };
    enum class field : std::uint8_t {
        other,
        host,
        origin,
        websocket_key,
        websocket_version,
        content_length,
        upgrade,  // the lists
        connection,
        transfer_encoding,
    };
    request_verdict verdict = request_verdict::incomplete;
    stage now = stage::method;
    field reading = field::other;
    bool line_feed_due = false;        // a CR came: an LF must follow
    bool head_ending = false;          // and it ended an empty line: the head ends with the LF
    bool value_begun = false;          // past the white space before a field's value
    bool host_in_target = false;       // the target's authority names the host
    bool last_coding_chunked = false;  // of the codings so far
    std::uint16_t fields_seen = 0;     // one bit for each field kept
    std::uint16_t length = 0;          // bytes of the head so far
    bounded_text<24> word;             // the method, the version or a field's name
    bounded_text<16> token;            // the token of a list being read, in lower case
    // What the request says.
    http_method method = http_method::other;
    bool http_1_1 = false;  // else HTTP/1.0
    bounded_text<128> target;
    bounded_text<255> host;
    bounded_text<128> origin;
    bounded_text<32> websocket_key;
    bounded_text<4> websocket_version;
    bool upgrade_to_websocket = false;  // Upgrade names websocket
    bool connection_upgrade = false;    // Connection names upgrade
};

// Reads `piece`, the next bytes of the connection, and returns how many of
// them belong to the head; once the verdict is no longer incomplete, what
// follows them is not the head's.
std::size_t read_request_head(http_request_reader& reader, std::string_view piece);
