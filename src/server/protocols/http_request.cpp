/*
 * Parses an HTTP/1.x request head as a state machine fed one byte at a time. read_request_head
 * enforces the length limit and the LF after a CR, read_byte handles a byte by the current stage,
 * and end_line finishes a line and chooses the next stage. Progress is kept in the reader, so
 * pieces may be cut anywhere. Upgrade and Connection are gathered whole in a shared value buffer
 * and searched by lists_token when their line ends. Reading goes on while the verdict is
 * incomplete, and end_head alone can make it complete.
 */
#include "http_request.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

namespace {

using stage = http_request_reader::stage;
using field = http_request_reader::field;

// The fields kept, by their names in lower case.
constexpr std::array<std::pair<std::string_view, field>, 6> kept_fields = {{
    {"host", field::host},
    {"origin", field::origin},
    {"upgrade", field::upgrade},
    {"connection", field::connection},
    {"sec-websocket-key", field::websocket_key},
    {"sec-websocket-version", field::websocket_version},
}};

// Does not stop its caller; the loop in read_request_head sees the verdict before it takes another
// byte.
void fail(http_request_reader& reader) {
    reader.verdict = request_verdict::malformed;
}

char lower(char byte) {
    return byte >= 'A' && byte <= 'Z' ? static_cast<char>(byte - 'A' + 'a') : byte;
}

// What each byte may be, as RFC 9110 and 9112 say, looked up as the
// unsigned byte it is: a byte past ASCII is no token character and no
// part of a target, and may stand in a field's value (obs-text).
enum byte_class : std::uint8_t {
    // Each class is one bit of a table entry: a letter has all three and 7, a double quote is no
    // token character and has 6, a space has 4.
    token_character = 1,   // tchar: a method or a field's name
    target_character = 2,  // visible ASCII
    value_character = 4,   // visible ASCII, space, tab and obs-text
};

constexpr std::array<std::uint8_t, 256> byte_classes = [] {
    std::array<std::uint8_t, 256> classes{};
    constexpr std::string_view marks = "!#$%&'*+-.^_`|~";
    for (std::size_t byte = 0; byte < classes.size(); ++byte) {
        const bool alphanumeric =
            (byte >= '0' && byte <= '9') || (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z');
        const bool visible = byte > ' ' && byte < 0x7f;
        const bool token = alphanumeric || marks.find(static_cast<char>(byte)) != std::string_view::npos;
        const bool value = visible || byte == ' ' || byte == '\t' || byte >= 0x80;
        classes[byte] = static_cast<std::uint8_t>((token ? token_character : 0) | (visible ? target_character : 0) |
                                                  (value ? value_character : 0));
    }
    return classes;
}();

// Goes through unsigned char so that a byte past ASCII cannot become a negative index.
bool is(char byte, byte_class wanted) {
    return (byte_classes[static_cast<unsigned char>(byte)] & wanted) != 0;
}

bool is_space(char byte) {
    return byte == ' ' || byte == '\t';
}

// Whether the comma-separated `list` holds `token`, in any case.
bool lists_token(std::string_view list, std::string_view token) {
    // Takes one item a turn. In "keep-alive, Upgrade" the comma is at 10; the first item differs,
    // the second loses its space and matches "upgrade". The token must be given in lower case, as
    // the list's bytes alone are lowered.
    while (!list.empty()) {
        const std::size_t comma = std::min(list.find(','), list.size());
        std::string_view item = list.substr(0, comma);
        // The last item has no comma, so comma + 1 would pass the end, which remove_prefix does
        // not allow.
        list.remove_prefix(std::min(comma + 1, list.size()));
        while (!item.empty() && is_space(item.front())) {
            item.remove_prefix(1);
        }
        while (!item.empty() && is_space(item.back())) {
            item.remove_suffix(1);
        }
        // Sizes are compared first because std::equal reads as many bytes of the token as the item
        // has.
        if (item.size() == token.size() && std::equal(item.begin(), item.end(), token.begin(),
                                                      [](char one, char other) { return lower(one) == other; })) {
            return true;
        }
    }
    return false;
}

template <std::size_t room>
void trim_end(bounded_text<room>& text) {
    while (text.length > 0 && is_space(text.text[text.length - 1U])) {
        --text.length;
    }
}

// The request line's first word.
void end_method(http_request_reader& reader) {
    // A view into word, so word may be emptied only after the comparisons. Case counts: "get" is
    // other.
    const std::string_view method = reader.word.view();
    reader.method = method == "GET" ? http_method::get : method == "HEAD" ? http_method::head : http_method::other;
    reader.word = {};
}

void end_request_line(http_request_reader& reader) {
    const std::string_view version = reader.word.view();
    // The word must be the whole version; after a failure the remaining steps run without changing
    // the verdict.
    if (version != "HTTP/1.1" && version != "HTTP/1.0") {
        fail(reader);
    }
    reader.http_1_1 = version == "HTTP/1.1";
    reader.word = {};
}

void start_value(http_request_reader& reader) {
    reader.reading = field::other;
    for (const auto& [name, which] : kept_fields) {
        if (reader.word.view() == name) {
            reader.reading = which;
        }
    }
    // Eight bits hold fields numbered 0 to 7; a kept field with a higher number would lose its bit
    // in the cast, and its repeats would go unnoticed.
    const auto bit = static_cast<std::uint8_t>(1U << static_cast<unsigned>(reader.reading));
    // Upgrade and Connection too may come once only: value is emptied for each field, and
    // end_field sets their answers afresh. Fields not kept may repeat.
    if (reader.reading != field::other && (reader.fields_seen & bit) != 0) {
        fail(reader);  // a field this reader keeps, twice
    }
    reader.fields_seen = static_cast<std::uint8_t>(reader.fields_seen | bit);
    reader.word = {};
    // Upgrade and Connection share this buffer, so what the earlier one left must go before the
    // next is read.
    reader.value = {};
    reader.value_begun = false;
}

void end_field(http_request_reader& reader) {
    // Trailing white space can be told from inner white space only now that the line has ended.
    // Buffers trimmed earlier are not changed by it.
    trim_end(reader.host);
    trim_end(reader.origin);
    trim_end(reader.websocket_key);
    trim_end(reader.websocket_version);
    trim_end(reader.value);
    if (reader.reading == field::upgrade) {
        reader.upgrade_to_websocket = lists_token(reader.value.view(), "websocket");
    } else if (reader.reading == field::connection) {
        reader.connection_upgrade = lists_token(reader.value.view(), "upgrade");
    }
    // The value's bytes are all in; the next start_value chooses the field anew.
    reader.reading = field::other;
}

void keep_value_byte(http_request_reader& reader, char byte) {
    switch (reader.reading) {
    case field::host:
        reader.host.add(byte);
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
    case field::upgrade:
    case field::connection:
        reader.value.add(byte);
        break;
    case field::other:
        break;
    }
}

// The empty line has ended the head. RFC 9112 asks every HTTP/1.1 request
// to name its Host.
void end_head(http_request_reader& reader) {
    // The bit start_value sets for Host. It is set when the name has been read, so a Host with an
    // empty value counts as named.
    const auto host_bit = static_cast<std::uint8_t>(1U << static_cast<unsigned>(field::host));
    if (reader.http_1_1 && (reader.fields_seen & host_bit) == 0) {
        fail(reader);
    } else {
        reader.verdict = request_verdict::complete;
    }
}

// A CR ends the line of the stage it comes in; the LF after it is checked
// on its own.
void end_line(http_request_reader& reader) {
    // Moving the stage on at the CR is sound because line_feed_due makes the next byte go to the
    // LF check, not to read_byte.
    switch (reader.now) {
    case stage::version:
        end_request_line(reader);
        reader.now = stage::field_start;
        break;
    case stage::field_start:  // an empty line: the head ends with its LF
        // Only noted here: the head is judged when the LF comes, which keeps that LF among the
        // bytes counted as used.
        reader.head_ending = true;
        break;
    case stage::field_value:
        end_field(reader);
        reader.now = stage::field_start;
        break;
    // A line may not end here, so an empty line before the request line is refused as well.
    case stage::method:
    case stage::target:
    case stage::field_name:
        fail(reader);
        break;
    }
}

void read_byte(http_request_reader& reader, char byte) {
    switch (reader.now) {
    case stage::method:
        if (byte == ' ' && reader.word.length > 0) {
            end_method(reader);
            // The space itself is dropped; a second one would meet an empty target and fail.
            reader.now = stage::target;
        } else if (is(byte, token_character) && reader.word.length < reader.word.text.size()) {
            reader.word.add(byte);
        } else {
            fail(reader);
        }
        break;
    case stage::target:
        // An empty target is refused, while one past its room is marked as overflowed and read to
        // its end.
        if (byte == ' ' && reader.target.length + (reader.target.overflowed ? 1 : 0) > 0) {
            reader.now = stage::version;
        } else if (is(byte, target_character)) {
            reader.target.add(byte);
        } else {
            fail(reader);
        }
        break;
    case stage::version:
        // Any byte is taken, as the comparison in end_request_line settles the whole word.
        reader.word.add(byte);
        break;
    case stage::field_start:
        if (is_space(byte)) {
            fail(reader);  // a folded line
            return;
        }
        // No break, because this byte already belongs to the name. A colon here finds word empty
        // and fails, so a name cannot be empty.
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
        // Checked before the byte is kept or passed over, so control bytes other than a tab are
        // refused in unknown fields too.
        if (!is(byte, value_character)) {
            fail(reader);
        } else if (reader.value_begun || !is_space(byte)) {
            reader.value_begun = true;
            keep_value_byte(reader, byte);
        }
        break;
    }
}

}  // namespace

std::size_t read_request_head(http_request_reader& reader, std::string_view piece) {
    std::size_t used = 0;
    while (used < piece.size() && reader.verdict == request_verdict::incomplete) {
        // Counted as used even when it is the byte that fails.
        const char byte = piece[used++];
        // Tested first, so the limit holds for line ends as well: a head of exactly
        // longest_request_head bytes can still complete.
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
            // Any byte but an LF now fails, a second CR included, since this flag is tested before
            // the CR is.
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
