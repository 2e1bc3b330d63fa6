#pragma once

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>

// What reading the selection found, and how far it read.
struct selection_read {
    // Empty when the input holds no number: it ended, or its first character
    // after white space is neither a digit nor a sign followed by a digit.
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

// The length of the leading run of white space (space, \t, \n, \v, \f, \r),
// of '0' characters, and of decimal digits in `text`. They look at a machine
// word at a time, so that a long run costs little more than reading it.
std::size_t white_space_span(std::string_view text);
std::size_t zero_span(std::string_view text);
std::size_t digit_span(std::string_view text);

// Reads one signed decimal number the way "%d" does: white space skipped
// however much there is, one optional '+' or '-', then the digits, as many as
// come. A value beyond the 32-bit range becomes the nearest bound. Memory use
// is `buffer` alone, whatever the length of the input; the source is never
// asked again once it has reported the end of input.
template <byte_source Source>
selection_read read_selection(std::span<char> buffer, Source&& source) {
    selection_read result;
    std::size_t next = 0;  // the unread bytes of the buffer are [next, end)
    std::size_t end = 0;
    bool ended = false;

    const auto available = [&] {
        if (next == end && !ended) {
            end = source(buffer);
            next = 0;
            result.fetched += end;
            ended = end == 0;
        }
        return next < end;
    };
    const auto take = [&](std::size_t count) {
        next += count;
        result.consumed += count;
    };
    const auto take_run = [&](auto span_of_run) {
        while (available()) {
            take(span_of_run(std::string_view(buffer.data() + next, end - next)));
            if (next < end) {
                return;
            }
        }
    };
    const auto at_digit = [&] { return available() && buffer[next] >= '0' && buffer[next] <= '9'; };

    take_run(white_space_span);
    if (!available()) {
        return result;
    }
    const bool negative = buffer[next] == '-';
    if (negative || buffer[next] == '+') {
        take(1);
    }
    if (!at_digit()) {
        return result;
    }

    // Past 2^31 the value is beyond both bounds: the rest of the digits only
    // need skipping, which keeps the arithmetic within 64 bits.
    constexpr std::uint64_t beyond_range = std::uint64_t{1} << 31U;
    take_run(zero_span);
    std::uint64_t magnitude = 0;
    while (magnitude <= beyond_range && at_digit()) {
        magnitude = magnitude * 10 + static_cast<std::uint64_t>(buffer[next] - '0');
        take(1);
    }
    take_run(digit_span);

    constexpr std::int64_t lowest = std::numeric_limits<std::int32_t>::min();
    constexpr std::int64_t highest = std::numeric_limits<std::int32_t>::max();
    const auto value = static_cast<std::int64_t>(std::min(magnitude, beyond_range));
    result.selection = static_cast<std::int32_t>(std::clamp(negative ? -value : value, lowest, highest));
    return result;
}
