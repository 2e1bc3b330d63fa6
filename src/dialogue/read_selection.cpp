#include "read_selection.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

// Each run is measured eight bytes at a time. A word's byte lanes are tested
// at once: every test yields a word with the high bit set in the lanes that
// pass and clear in the others. The high bit of every lane is masked off
// before any addition, so no carry crosses from one lane into the next.
namespace {

using word = std::uint64_t;

constexpr word lanes(std::uint8_t byte) {
    return 0x0101010101010101U * byte;
}

constexpr word high_bits = lanes(0x80);
constexpr word low_bits = lanes(0x7F);

constexpr word lanes_equal(word bytes, std::uint8_t byte) {
    const word difference = bytes ^ lanes(byte);
    return ~(((difference & low_bits) + low_bits) | difference) & high_bits;
}

// For lanes that hold ASCII: the high bit ends up set where the lane's value is
// at least `low`. Lanes at or above 0x80 are for the caller to rule out.
constexpr word lanes_at_least(word bytes, std::uint8_t low) {
    return ((bytes & low_bits) + lanes(static_cast<std::uint8_t>(0x80 - low))) & high_bits;
}

constexpr word lanes_between(word bytes, std::uint8_t low, std::uint8_t high) {
    return lanes_at_least(bytes, low) & ~lanes_at_least(bytes, static_cast<std::uint8_t>(high + 1)) & ~bytes &
           high_bits;
}

constexpr word white_space_lanes(word bytes) {
    return lanes_equal(bytes, ' ') | lanes_between(bytes, '\t', '\r');
}

constexpr word zero_lanes(word bytes) {
    return lanes_equal(bytes, '0');
}

constexpr word digit_lanes(word bytes) {
    return lanes_between(bytes, '0', '9');
}

// The first lane in memory order among the marked lanes of a non-zero mask.
std::size_t first_lane(word marked) {
    if constexpr (std::endian::native == std::endian::little) {
        return static_cast<std::size_t>(std::countr_zero(marked)) / 8;
    } else {
        return static_cast<std::size_t>(std::countl_zero(marked)) / 8;
    }
}

word load_word(std::string_view text, std::size_t offset) {
    word bytes = 0;
    std::memcpy(&bytes, text.data() + offset, sizeof bytes);
    return bytes;
}

// Long runs are crossed a block of four words at a time; the word and then
// the byte holding the end of the run are found afterwards. A long run is
// mostly one byte repeated (blank after blank, zero after zero), and a block
// of that byte is recognised by comparison alone; any other block is tested
// lane by lane.
template <word (*in_run)(word)>
std::size_t leading_run(std::string_view text) {
    if (text.empty()) {
        return 0;
    }
    const word repeated = lanes(static_cast<std::uint8_t>(text[0]));
    if (in_run(repeated) == 0) {
        return 0;
    }
    constexpr std::size_t block = 4 * sizeof(word);
    std::size_t length = 0;
    for (; text.size() - length >= block; length += block) {
        const word first = load_word(text, length);
        const word second = load_word(text, length + sizeof(word));
        const word third = load_word(text, length + 2 * sizeof(word));
        const word fourth = load_word(text, length + 3 * sizeof(word));
        if (((first ^ repeated) | (second ^ repeated) | (third ^ repeated) | (fourth ^ repeated)) == 0) {
            continue;
        }
        if ((in_run(first) & in_run(second) & in_run(third) & in_run(fourth)) != high_bits) {
            break;
        }
    }
    for (; text.size() - length >= sizeof(word); length += sizeof(word)) {
        const word outside = ~in_run(load_word(text, length)) & high_bits;
        if (outside != 0) {
            return length + first_lane(outside);
        }
    }
    while (length < text.size() && in_run(lanes(static_cast<std::uint8_t>(text[length]))) != 0) {
        ++length;
    }
    return length;
}

static_assert(white_space_lanes(lanes(' ')) == high_bits);
static_assert(white_space_lanes(lanes('\v')) == high_bits);
static_assert(white_space_lanes(lanes('\b')) == 0 && white_space_lanes(lanes(0x8D)) == 0);
static_assert(digit_lanes(lanes('9')) == high_bits && digit_lanes(lanes(':')) == 0);
static_assert(digit_lanes(lanes('/')) == 0 && digit_lanes(lanes(0xB0)) == 0);

}  // namespace

std::size_t white_space_span(std::string_view text) {
    return leading_run<white_space_lanes>(text);
}

std::size_t zero_span(std::string_view text) {
    return leading_run<zero_lanes>(text);
}

std::size_t digit_span(std::string_view text) {
    return leading_run<digit_lanes>(text);
}

namespace {

constexpr std::uint32_t beyond_range = std::uint32_t{1} << 31U;

bool is_digit(char byte) {
    return byte >= '0' && byte <= '9';
}

}  // namespace

std::size_t scan_selection(selection_scanner& scanner, std::string_view piece) {
    using stage = selection_scanner::stage;
    std::size_t used = 0;
    // Not substr: the program links nothing that could throw.
    const auto rest = [&] { return std::string_view(piece.data() + used, piece.size() - used); };
    if (scanner.finished) {
        return 0;
    }
    if (scanner.now == stage::white_space) {
        used += white_space_span(piece);
        if (used == piece.size()) {
            return used;
        }
        scanner.now = stage::first_digit;
        if (piece[used] == '+' || piece[used] == '-') {
            scanner.negative = piece[used] == '-';
            ++used;
        }
    }
    if (scanner.now == stage::first_digit) {
        if (used == piece.size()) {
            return used;
        }
        if (!is_digit(piece[used])) {
            scanner.finished = true;
            return used;
        }
        scanner.now = stage::digits;
    }
    // Leading zeros count for nothing; once the value reaches 2^31 the rest of
    // the digits only need skipping.
    if (scanner.magnitude == 0) {
        used += zero_span(rest());
    }
    while (used < piece.size() && scanner.magnitude < beyond_range && is_digit(piece[used])) {
        const std::uint64_t next =
            std::uint64_t{scanner.magnitude} * 10 + static_cast<std::uint64_t>(piece[used] - '0');
        scanner.magnitude = static_cast<std::uint32_t>(std::min<std::uint64_t>(next, beyond_range));
        ++used;
    }
    used += digit_span(rest());
    scanner.finished = used < piece.size();
    return used;
}

void end_of_selection_input(selection_scanner& scanner) {
    scanner.finished = true;
}

std::optional<std::int32_t> scanned_selection(const selection_scanner& scanner) {
    if (scanner.now != selection_scanner::stage::digits) {
        return std::nullopt;
    }
    // 2^31 is the lowest value when negative and beyond the highest otherwise.
    const std::int64_t value = scanner.negative ? -std::int64_t{scanner.magnitude} : std::int64_t{scanner.magnitude};
    return static_cast<std::int32_t>(std::min<std::int64_t>(value, std::numeric_limits<std::int32_t>::max()));
}
