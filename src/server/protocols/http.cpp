/*
 * Takes in the head of an HTTP/1.x request byte by byte and writes the heads of answers.
 * read_request_head counts bytes, checks that an LF follows a CR and hands other bytes to
 * read_byte, which goes by the reader's stage; end_line closes a line and moves the stage on. The
 * state between calls is in the reader, so a head may be cut at any byte. Its word buffer holds
 * the method, the version, field names and Content-Length in turn, and must be emptied between
 * them. A verdict other than incomplete stops the reading, and refusal_of maps it to a refusal.
 */
#include "http.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>

namespace {

using stage = http_request_reader::stage;
using field = http_request_reader::field;

// The fields kept, by their names in lower case; from upgrade on, lists.
constexpr std::array<std::pair<std::string_view, field>, 8> kept_fields = {{
    {"host", field::host},
    {"origin", field::origin},
    {"sec-websocket-key", field::websocket_key},
    {"sec-websocket-version", field::websocket_version},
    {"content-length", field::content_length},
    {"upgrade", field::upgrade},
    {"connection", field::connection},
    {"transfer-encoding", field::transfer_encoding},
}};

// Sets the verdict and nothing more: the caller runs on to its end, and the loop in
// read_request_head stops before the next byte. Code after a call must therefore never set the
// verdict to complete.
void fail(http_request_reader& reader) {
    reader.verdict = request_verdict::malformed;
}

// ASCII letters alone change, whatever the locale; constexpr because the table below is built with
// it at compile time.
constexpr char lower(char byte) {
    return byte >= 'A' && byte <= 'Z' ? static_cast<char>(byte - 'A' + 'a') : byte;
}

// What each byte may be, as RFC 9110 and 9112 say, looked up as the
// unsigned byte it is: a byte past ASCII is no token character and no
// part of a target or a host, and may stand in a field's value (obs-text).
enum byte_class : std::uint8_t {
    // Single bits, so that one table entry holds all the classes of a byte: '7' is in all six and
    // has 63, ':' is visible and a value's byte and has 6, a space has 4.
    token_character = 1,   // tchar: a method, a field's name, a list's token
    target_character = 2,  // visible ASCII
    value_character = 4,   // visible ASCII, space, tab and obs-text
    name_character = 8,    // a host's name: unreserved, sub-delims, and % of pct-encoding
    digit = 16,
    hex_digit = 32,
};

constexpr std::array<std::uint8_t, 256> byte_classes = [] {
    std::array<std::uint8_t, 256> classes{};
    // Lowering the byte first lets "abcdef" stand for both cases; the sets of marks hold no
    // letters, so it changes nothing for them.
    const auto in = [](std::size_t byte, std::string_view set) {
        return set.find(lower(static_cast<char>(byte))) != std::string_view::npos;
    };
    for (std::size_t byte = 0; byte < classes.size(); ++byte) {
        const bool numeral = byte >= '0' && byte <= '9';
        const bool alphanumeric = numeral || (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z');
        const bool visible = byte > ' ' && byte < 0x7f;
        const bool value = visible || byte == ' ' || byte == '\t' || byte >= 0x80;
        classes[byte] = static_cast<std::uint8_t>(
            ((alphanumeric || in(byte, "!#$%&'*+-.^_`|~")) ? token_character : 0) | (visible ? target_character : 0) |
            (value ? value_character : 0) | ((alphanumeric || in(byte, "-._~!$&'()*+,;=%")) ? name_character : 0) |
            (numeral ? digit : 0) | ((numeral || in(byte, "abcdef")) ? hex_digit : 0));
    }
    return classes;
}();

// The cast matters where char is signed: a byte from 0x80 up would otherwise be a negative index.
bool is(char byte, byte_class wanted) {
    return (byte_classes[static_cast<unsigned char>(byte)] & wanted) != 0;
}

// True of an empty text, so a caller that needs at least one byte has to check that itself, as
// end_field does for Content-Length.
bool all_are(std::string_view text, byte_class wanted) {
    return std::ranges::all_of(text, [wanted](char byte) { return is(byte, wanted); });
}

bool is_space(char byte) {
    return byte == ' ' || byte == '\t';
}

// RFC 9112 3.2 and RFC 3986 3.2.2: an IP literal in brackets or a name,
// then an optional port of digits.
bool is_host(std::string_view host) {
    // Stays empty when no port follows. An empty host passes as well: it has no name byte to
    // refuse and no port.
    std::string_view port;
    if (host.starts_with('[')) {
        const std::size_t bracket = host.find(']');
        // Without a closing bracket the count wraps to a huge one, which substr cuts to what is
        // there; the test for npos just below then refuses the host.
        const std::string_view literal = host.substr(1, bracket - 1);
        if (bracket == std::string_view::npos || literal.empty() || !std::ranges::all_of(literal, [](char byte) {
                return is(byte, hex_digit) || byte == ':' || byte == '.';
            })) {
            return false;
        }
        port = host.substr(bracket + 1);
    } else {
        // The name runs to the first colon, or to the end where find gives npos:
        // "example.org:8080" splits into 11 bytes of name and the port ":8080".
        const std::string_view name = host.substr(0, std::min(host.find(':'), host.size()));
        const auto encoded = [&](std::size_t at) {  // %HH
            // Both digits must lie inside the name: in "a%41" the % is at 1 and 3 < 4 holds, in
            // "a%4" 3 < 3 does not.
            return at + 2 < name.size() && is(name[at + 1], hex_digit) && is(name[at + 2], hex_digit);
        };
        for (std::size_t at = 0; at < name.size(); ++at) {
            if (!is(name[at], name_character) || (name[at] == '%' && !encoded(at))) {
                return false;
            }
        }
        port = host.substr(name.size());
    }
    // The port still has its colon here. A colon with no digits passes; anything else after a
    // closing bracket, as in "[::1]x", is refused.
    return port.empty() || (port[0] == ':' && all_are(port.substr(1), digit));
}

// A target in absolute form, http://authority/path: its authority names the
// host, and its path is kept as the target.
void read_absolute_form(http_request_reader& reader) {
    std::string_view target = reader.target.view();
    // Eight bytes are enough for the longer of the two schemes; a copy is lowered because schemes
    // are compared in any case while the target keeps its own.
    std::array<char, 8> scheme{};
    std::ranges::transform(target.substr(0, scheme.size()), scheme.begin(), lower);
    const std::string_view lowered(scheme.data(), std::min(target.size(), scheme.size()));
    const std::size_t after = lowered.starts_with("http://") ? 7 : lowered.starts_with("https://") ? 8 : 0;
    // A target in another form stays as it came. One that overflowed is left alone too, since its
    // authority or path may be incomplete; its host then comes from the Host field.
    if (after == 0 || reader.target.overflowed) {
        return;
    }
    target.remove_prefix(after);
    // The authority may end at a query or fragment without any slash, or at the end of the target.
    const std::string_view authority = target.substr(0, std::min(target.find_first_of("/?#"), target.size()));
    if (!is_host(authority)) {
        fail(reader);
        return;
    }
    // Set at the end of the request line, before any field is read, so that keep_value_byte passes
    // over the bytes of a later Host field.
    reader.host_in_target = true;
    reader.host = {};
    reader.host.add(authority);
    const std::string_view rest = target.substr(authority.size());
    bounded_text<128> path;
    path.add(rest.starts_with('/') ? "" : "/");
    path.add(rest);
    reader.target = path;
}

void end_request_line(http_request_reader& reader) {
    // Compared whole and with its case, so "http/1.1" or a longer word fails. The steps after a
    // failure still run but leave the verdict as it is.
    const std::string_view version = reader.word.view();
    if (version != "HTTP/1.1" && version != "HTTP/1.0") {
        fail(reader);
    }
    reader.http_1_1 = version == "HTTP/1.1";
    reader.word = {};
    read_absolute_form(reader);
}

void start_value(http_request_reader& reader) {
    reader.reading = field::other;
    for (const auto& [name, which] : kept_fields) {
        // A name too long for word was cut to its first 24 bytes, and the longest name kept has
        // 21, so a cut name matches none and its field is passed over.
        if (reader.word.view() == name) {
            reader.reading = which;
        }
    }
    // The bit's number is the field's place in the enum. transfer_encoding is the ninth, with bit
    // 8, which is why the set needs sixteen bits.
    const auto bit = static_cast<std::uint16_t>(1U << static_cast<unsigned>(reader.reading));
    // The lists may come on several lines, which add up as one list; a second line of a single
    // value is refused, since it would be appended to the first. The comparison relies on the
    // lists standing last in the enum.
    if (reader.reading != field::other && reader.reading < field::upgrade && (reader.fields_seen & bit) != 0) {
        fail(reader);  // a field this reader keeps, twice
    }
    reader.fields_seen = static_cast<std::uint16_t>(reader.fields_seen | bit);
    // The name is done with, and Content-Length collects its value in the same buffer.
    reader.word = {};
    reader.value_begun = false;
}

// A list's token has ended, at a comma, white space or the end of its line.
void end_token(http_request_reader& reader) {
    // A token over 16 bytes counts as "?", which matches no name looked for but is not empty, so
    // as a coding it still replaces the one before it.
    const std::string_view token = reader.token.overflowed ? std::string_view("?") : reader.token.view();
    if (reader.reading == field::upgrade) {
        // Once found, the token stays found, whatever other tokens or lines follow.
        reader.upgrade_to_websocket = reader.upgrade_to_websocket || token == "websocket";
    } else if (reader.reading == field::connection) {
        reader.connection_upgrade = reader.connection_upgrade || token == "upgrade";
    } else if (!token.empty()) {
        // Empty tokens, such as the one between the comma and the space of "gzip, chunked", are
        // skipped so that they do not clear the answer. That list ends true; "chunked, gzip" ends
        // false.
        reader.last_coding_chunked = token == "chunked";
    }
    reader.token = {};
}

void end_field(http_request_reader& reader) {
    // White space inside a value is kept as it comes, since only the line's end tells whether it
    // was trailing. Trimming the buffers of other fields again changes nothing.
    reader.host.trim_end();
    reader.origin.trim_end();
    reader.websocket_key.trim_end();
    reader.websocket_version.trim_end();
    reader.word.trim_end();
    // The last token of a line has no comma after it, so it is closed here.
    if (reader.reading >= field::upgrade) {
        end_token(reader);
    } else if ((reader.reading == field::host && (reader.host.overflowed || !is_host(reader.host.view()))) ||
               (reader.reading == field::content_length &&
                (reader.word.length == 0 || !all_are(reader.word.view(), digit)))) {
        fail(reader);
    }
    // The next line's field name starts in this buffer.
    reader.word = {};
    reader.reading = field::other;
}

void keep_value_byte(http_request_reader& reader, char byte) {
    switch (reader.reading) {
    case field::host:  // the target's authority, where it names one, wins over the field (RFC 9112 3.2.2)
        if (!reader.host_in_target) {
            reader.host.add(byte);
        }
        break;
    case field::origin:
        reader.origin.add(byte);
        break;
    case field::websocket_key:
        reader.websocket_key.add(byte);
        break;
    case field::websocket_version:
        reader.websocket_version.add(byte);
        break;
    case field::content_length:
        reader.word.add(byte);
        break;
    case field::upgrade:
    case field::connection:
    case field::transfer_encoding:
        // White space separates tokens just as a comma does, so a token never holds any and needs
        // no trimming.
        if (byte == ',' || is_space(byte)) {
            end_token(reader);
        } else {
            reader.token.add(lower(byte));
        }
        break;
    case field::other:
        break;
    }
}

// The empty line has ended the head. RFC 9112 asks every HTTP/1.1 request
// to name its Host, and a request's codings to end with chunked.
void end_head(http_request_reader& reader) {
    const auto seen = [&reader](field which) {
        return (reader.fields_seen & (1U << static_cast<unsigned>(which))) != 0;
    };
    // What counts is that the field came: an empty Host satisfies the first test. A
    // Transfer-Encoding without any token fails the second, as last_coding_chunked starts false.
    if ((reader.http_1_1 && !seen(field::host)) || (seen(field::transfer_encoding) && !reader.last_coding_chunked)) {
        fail(reader);
    } else {
        reader.verdict = request_verdict::complete;
    }
}

// A CR ends the line of the stage it comes in; the LF after it is checked
// on its own.
void end_line(http_request_reader& reader) {
    // The stage moves on at the CR, but no byte of the next line is read before the LF has been
    // checked.
    switch (reader.now) {
    case stage::version:
        end_request_line(reader);
        reader.now = stage::field_start;
        break;
    case stage::field_start:  // an empty line: the head ends with its LF
        // The verdict waits for the LF, so that read_request_head counts it as part of the head
        // and does not leave it to what follows.
        reader.head_ending = true;
        break;
    case stage::field_value:
        end_field(reader);
        reader.now = stage::field_start;
        break;
    case stage::method:  // an empty line before the request line is passed over
        // Empty lines passed over here still count towards longest_request_head, so they cannot go
        // on without end.
        if (reader.word.length > 0) {
            fail(reader);
        }
        break;
    case stage::target:
    case stage::field_name:
        fail(reader);
        break;
    }
}

void read_byte(http_request_reader& reader, char byte) {
    switch (reader.now) {
    case stage::method:
        // A space before any method byte falls through to the failure, being no token character.
        // Methods are compared with their case: "get" becomes other.
        if (byte == ' ' && reader.word.length > 0) {
            reader.method = reader.word.view() == "GET"    ? http_method::get
                            : reader.word.view() == "HEAD" ? http_method::head
                                                           : http_method::other;
            reader.word = {};
            reader.now = stage::target;
        } else if (is(byte, token_character) && reader.word.length < reader.word.text.size()) {
            reader.word.add(byte);
        } else {
            fail(reader);
        }
        break;
    case stage::target:
        // Asks for at least one byte of target. A target past its room is marked and read on, not
        // refused here.
        if (byte == ' ' && reader.target.length + (reader.target.overflowed ? 1 : 0) > 0) {
            reader.now = stage::version;
        } else if (is(byte, target_character)) {
            reader.target.add(byte);
        } else {
            fail(reader);
        }
        break;
    case stage::version:
        // Taken unchecked, since end_request_line compares the whole word.
        reader.word.add(byte);
        break;
    case stage::field_start:
        if (is_space(byte)) {
            fail(reader);  // a folded line
            return;
        }
        // The byte in hand is the first of the name, so it falls through to be read as such.
        reader.now = stage::field_name;
        [[fallthrough]];
    case stage::field_name:
        if (byte == ':' && reader.word.length > 0) {
            start_value(reader);
            reader.now = stage::field_value;
        } else if (is(byte, token_character)) {
            reader.word.add(lower(byte));
        } else {
            fail(reader);
        }
        break;
    case stage::field_value:
        // Holds for fields that are not kept too: a control byte other than a tab fails the
        // request wherever it stands in a value.
        if (!is(byte, value_character)) {
            fail(reader);
        } else if (reader.value_begun || !is_space(byte)) {
            reader.value_begun = true;
            keep_value_byte(reader, byte);
        }
        break;
    }
}

// The status of each refusal, and the fields it adds.
struct refusal_text {
    // In the order of http_refusal, whose values index this table.
    std::string_view status;
    std::string_view fields;
};
constexpr std::array<refusal_text, http_refusals> refusal_texts = {{
    {"400 Bad Request", {}},
    {"403 Forbidden", {}},
    {"404 Not Found", {}},
    {"405 Method Not Allowed", "Allow: GET, HEAD\r\n"},
    {"426 Upgrade Required", "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"},
    {"431 Request Header Fields Too Large", {}},
}};
// Missing entries would be left empty at the end of the array, so a last one with a status shows
// that the table is full.
static_assert(!refusal_texts.back().status.empty());

}  // namespace

std::size_t read_request_head(http_request_reader& reader, std::string_view piece) {
    std::size_t used = 0;
    while (used < piece.size() && reader.verdict == request_verdict::incomplete) {
        const char byte = piece[used++];
        // Comes before any other test, so a head of 8192 bytes passes and byte 8193 is too long
        // whatever it is. Reading stops there, far below what the 16-bit count can hold.
        if (++reader.length > longest_request_head) {
            reader.verdict = request_verdict::too_long;
        } else if (reader.line_feed_due) {
            reader.line_feed_due = false;
            if (byte != '\n') {
                fail(reader);
            } else if (reader.head_ending) {
                end_head(reader);
            }
        } else if (byte == '\r') {
            // Set before the line is ended; where end_line fails, the loop stops and the flag no
            // longer matters.
            reader.line_feed_due = true;
            end_line(reader);
        } else if (byte == '\n') {
            fail(reader);  // an LF alone
        } else {
            read_byte(reader, byte);
        }
    }
    return used;
}

http_answer_head answer_head(std::string_view status, std::string_view content_type, std::size_t body_length,
                             std::string_view extra_fields) {
    http_answer_head head;
    // The views need not end in a NUL, so each goes with its size. The extra fields bring their
    // own CRLF, and the last CRLF of the format is the empty line.
    const int length =
        std::snprintf(head.text.data(), head.text.size(),
                      "HTTP/1.1 %.*s\r\nContent-Type: %.*s\r\nContent-Length: %zu\r\nConnection: close\r\n"
                      "Cache-Control: no-store\r\n%.*s\r\n",
                      static_cast<int>(status.size()), status.data(), static_cast<int>(content_type.size()),
                      content_type.data(), body_length, static_cast<int>(extra_fields.size()), extra_fields.data());
    // snprintf returns the length it wanted, not the one it wrote, or a negative number on
    // failure. An answer too long is cut to 1023 bytes, the last being the NUL, and a failure
    // gives an empty head.
    head.length = std::clamp<std::size_t>(static_cast<std::size_t>(std::max(length, 0)), 0, head.text.size() - 1);
    return head;
}

refusal_answers make_refusal_answers() {
    refusal_answers answers{};
    for (std::size_t which = 0; which < answers.size(); ++which) {
        const refusal_text& text = refusal_texts[which];
        refusal_answer& answer = answers[which];
        const int length = std::snprintf(answer.body.data(), answer.body.size(), "%.*s\n",
                                         static_cast<int>(text.status.size()), text.status.data());
        // Worked out before the head, which states it as Content-Length: "404 Not Found" and its
        // newline make 14.
        answer.body_length = std::min(static_cast<std::size_t>(std::max(length, 0)), answer.body.size() - 1);
        answer.head = answer_head(text.status, "text/plain; charset=utf-8", answer.body_length, text.fields);
    }
    return answers;
}

std::optional<http_refusal> refusal_of(request_verdict verdict) {
    switch (verdict) {
    case request_verdict::too_long:
        return http_refusal::too_large;
    case request_verdict::malformed:
    // A head still unfinished when the caller asks is refused like a malformed one.
    case request_verdict::incomplete:
        return http_refusal::bad_request;
    case request_verdict::complete:
        break;
    }
    return std::nullopt;
}
