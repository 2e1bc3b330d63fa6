#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>

// Reading the selection: one signed decimal number, the way "%d" reads it.
// White space (space, \t, \n, \v, \f, \r) is skipped however much there is,
// then one optional '+' or '-' is taken, then the digits, as many as come.
// The first byte that cannot go on is left unread. A value beyond the 32-bit
// range becomes the nearest bound.
//
// The scanner is handed the input in pieces of any size, as they arrive, and
// keeps all it needs between them in a few bytes: a console reading one
// stream and a server reading many connections through one shared block both
// use it.
struct selection_scanner {
    enum class stage : std::uint8_t {
        white_space,  // skipping white space; a sign may come next
        first_digit,  // after the white space and any sign: a digit must come
        digits,       // inside the digits: a number has been found
    };
    stage now = stage::white_space;
    bool finished = false;  // reading has stopped: input ended, or a byte could not go on
    bool negative = false;
    // The value of the digits so far, held at 2^31 once it reaches that: past
    // it the number is beyond both bounds, whatever digits follow.
    std::uint32_t magnitude = 0;
};

// Scans `piece`, the next bytes of input, and returns how many of them belong
// to the number (white space, sign and digits). Fewer than all means reading
// has stopped at the first byte not used; all means the scanner wants more.
// A finished scanner uses nothing.
std::size_t scan_selection(selection_scanner& scanner, std::string_view piece);

// Tells the scanner that the input has ended.
void end_of_selection_input(selection_scanner& scanner);

// The number found, once the scanner has finished; empty when the input holds
// none: it ended, or its first byte after white space is neither a digit nor
// a sign followed by a digit.
std::optional<std::int32_t> scanned_selection(const selection_scanner& scanner);

// What reading the selection from a source found, and how far it read.
struct selection_read {
    std::optional<std::int32_t> selection;
    // Bytes taken from the input: the white space, the sign and the digits.
    // Reading stopped at the byte just after them, which is left unread.
    std::size_t consumed = 0;
    // Bytes the source delivered in all; those beyond `consumed` were fetched
    // ahead in the last block and belong to whoever reads next.
    std::size_t fetched = 0;
};

// A source fills the buffer it is given with the next bytes of input and
// returns how many it placed there, 0 once the input has ended.
template <typename Source>
concept byte_source = std::invocable<Source&, std::span<char>> &&
    std::convertible_to<std::invoke_result_t<Source&, std::span<char>>, std::size_t>;

// Reads the selection from `source` through `buffer`, a block at a time.
// Memory use is `buffer` alone, whatever the length of the input; the source
// is never asked again once it has reported the end of input.
template <byte_source Source>
selection_read read_selection(std::span<char> buffer, Source&& source) {
    selection_scanner scanner;
    selection_read result;
    while (!scanner.finished) {
        const std::size_t got = source(buffer);
        result.fetched += got;
        if (got == 0) {
            end_of_selection_input(scanner);
        } else {
            result.consumed += scan_selection(scanner, std::string_view(buffer.data(), got));
        }
    }
    result.selection = scanned_selection(scanner);
    return result;
}

// The length of the leading run of white space, of '0' characters, and of
// decimal digits in `text`. They look at a machine word at a time, so that a
// long run costs little more than reading it.
std::size_t white_space_span(std::string_view text);
std::size_t zero_span(std::string_view text);
std::size_t digit_span(std::string_view text);
