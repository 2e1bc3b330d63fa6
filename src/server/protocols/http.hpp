#pragma once

// This server's HTTP/1.1: reading a request's head, handed over in pieces
// of any size as they arrive, as RFC 9112 and 9110 have it (pennonryd(8)
// tells what it refuses), keeping only what this server needs, each within
// a bound, its lists read token by token whatever their length; and the
// heads of its answers, every one of which closes its connection.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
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
    void trim_end() {  // of white space, as a field's value is
        while (length > 0 && (text[length - 1U] == ' ' || text[length - 1U] == '\t')) {
            --length;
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

// The head of an answer, written whole: its status line, the fields every
// answer of this server carries, and an empty line.
struct http_answer_head {
    std::array<char, 1024> text{};
    std::size_t length = 0;
    void trim_end() {  // of white space, as a field's value is
        while (length > 0 && (text[length - 1U] == ' ' || text[length - 1U] == '\t')) {
            --length;
        }
    }
    [[nodiscard]] std::string_view view() const { return {text.data(), length}; }
};

// `status` ("200 OK", "404 Not Found", ...), the body's type and length,
// and `extra_fields`, each ending with CRLF.
http_answer_head answer_head(std::string_view status, std::string_view content_type, std::size_t body_length,
                             std::string_view extra_fields = {});

// A plain text answer for a request refused: its head and its body, the
// status itself and a newline.
struct refusal_answer {
    http_answer_head head;
    std::array<char, 64> body{};
    std::size_t body_length = 0;
};

// The requests this server refuses, on its web and its metrics listeners
// alike, each with its status.
enum class http_refusal : std::uint8_t { bad_request, forbidden, not_found, not_allowed, upgrade_required, too_large };
inline constexpr std::size_t http_refusals = 6;

// Every refusal's answer, made once.
using refusal_answers = std::array<refusal_answer, http_refusals>;
refusal_answers make_refusal_answers();

// What refuses a request head that was not read whole (too long, or not
// HTTP); none for one read whole.
std::optional<http_refusal> refusal_of(request_verdict verdict);

// Whether a refusal is its client's fault: a page that is not there is an answer.
constexpr bool is_clients_fault(http_refusal why) {
    return why != http_refusal::not_found;
}

// The path a request asks for, less its query; "?", no path, for a target too long to keep.
inline std::string_view path_of(const http_request_reader& request) {
    const std::string_view target = request.target.view();
    return request.target.overflowed ? "?" : target.substr(0, target.find('?'));
}
