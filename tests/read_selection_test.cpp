// Reading the selection on its own: the rules of "%d", the 32-bit bounds, and
// where reading stops, whatever the size of the buffer and however the input
// arrives in pieces.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "read_selection.hpp"

namespace {

constexpr std::int32_t lowest = std::numeric_limits<std::int32_t>::min();
constexpr std::int32_t highest = std::numeric_limits<std::int32_t>::max();
constexpr std::optional<std::int32_t> no_number;

struct reading_case {
    std::string input;
    std::optional<std::int32_t> selection;
    // Where reading stops, the first byte left unread. With no number it stops
    // after the white space and any sign, at the byte that cannot go on.
    std::size_t consumed;
};

void PrintTo(const reading_case& c, std::ostream* out) {
    *out << testing::PrintToString(c.input.substr(0, 40)) << (c.input.size() > 40 ? "..." : "");
}

const std::vector<reading_case> reading_cases = {
    // Menu numbers, with and without what usually follows them.
    {"1", 1, 1},
    {"2\n", 2, 1},
    {"3abc\nrest", 3, 1},
    {"1.9", 1, 1},
    {"1 2", 1, 1},
    {"12\xb3", 12, 2},  // '3' with its high bit set is not a digit
    // White space of every kind, however much.
    {"\n\n\n3\n", 3, 4},
    {" \t\n\v\f\r42 ", 42, 8},
    {std::string(300000, ' ') + "1", 1, 300001},
    {std::string(70000, '\n') + std::string(70000, '\t') + "2x", 2, 140001},
    // Signs.
    {"+1", 1, 2},
    {"-1", -1, 2},
    {"-3", -3, 2},
    {"-0", 0, 2},
    {"  +5738", 5738, 7},
    // Leading zeros count for nothing.
    {"0", 0, 1},
    {"007", 7, 3},
    {"03", 3, 2},
    {"00000000003", 3, 11},
    {"-0005738", -5738, 8},
    {std::string(200000, '0') + "5738!", 5738, 200004},
    // The 32-bit bounds, and beyond them the nearest bound.
    {"2147483647", highest, 10},
    {"2147483648", highest, 10},
    {"-2147483648", lowest, 11},
    {"-2147483649", lowest, 11},
    {"4294967299", highest, 10},  // wraps to 3 where overflow is not bounded
    {"-4294967295", lowest, 11},  // wraps to 1 likewise
    {"18446744073709551619", highest, 20},
    {"-18446744073709551617", lowest, 21},
    {"00000000002147483648", highest, 20},
    {"99999999999999999999999999999999x", highest, 32},
    {std::string(200000, '9') + "\n", highest, 200000},
    // No number at all.
    {"", no_number, 0},
    {"   \n\t", no_number, 5},
    {"abc", no_number, 0},
    {"x1", no_number, 0},
    {"-", no_number, 1},
    {"+", no_number, 1},
    {"-x", no_number, 1},
    {"--1", no_number, 1},
    {"+-1", no_number, 1},
    {"- 1", no_number, 1},
    {"\b1", no_number, 0},
    {std::string{'\0', '1'}, no_number, 0},
    {"\xa0\x31", no_number, 0},  // a no-break space is not white space here
    {"\x8d\x31", no_number, 0},  // nor is carriage return with its high bit set
    {"\xb1", no_number, 0},      // nor is a digit with its high bit set
    {".5", no_number, 0},
};

// Delivers `input` in pieces whose sizes follow `piece_sizes` round and round,
// never more than the room offered, and records every call.
struct piecewise_source {
    std::string_view input;
    std::vector<std::size_t> piece_sizes;
    std::size_t delivered = 0;
    std::size_t calls = 0;
    std::size_t calls_after_end = 0;
    bool ended = false;

    std::size_t operator()(std::span<char> room) {
        calls_after_end += ended ? 1 : 0;
        const std::size_t piece = piece_sizes[calls++ % piece_sizes.size()];
        const std::size_t count = std::min({piece, room.size(), input.size() - delivered});
        std::memcpy(room.data(), input.data() + delivered, count);
        delivered += count;
        ended = ended || count == 0;
        return count;
    }
};

struct delivery {
    std::size_t buffer_size;
    std::vector<std::size_t> piece_sizes;
};

const std::vector<delivery> deliveries = {
    {131072, {131072}},  // as the program reads
    {1, {1}},
    {2, {2}},
    {3, {3}},
    {7, {7}},
    {8, {8}},
    {9, {9}},
    {16, {16}},
    {64, {1, 5, 64, 2, 9, 3}},
    {4096, {4096, 1, 17, 4095}},
};

class read_selection_reads : public testing::TestWithParam<reading_case> {};

TEST_P(read_selection_reads, same_result_whatever_the_buffer_and_pieces) {
    const reading_case& c = GetParam();
    for (const delivery& d : deliveries) {
        SCOPED_TRACE("buffer of " + std::to_string(d.buffer_size));
        std::vector<char> buffer(d.buffer_size);
        piecewise_source source{c.input, d.piece_sizes};
        const selection_read found = read_selection(buffer, source);

        EXPECT_EQ(found.selection, c.selection);
        EXPECT_EQ(found.consumed, c.consumed);
        EXPECT_EQ(found.fetched, source.delivered);
        EXPECT_LE(found.consumed, found.fetched);
        EXPECT_EQ(source.calls_after_end, 0U) << "asked for more after the input had ended";
    }
}

// The scanner on its own, handed the input as an event loop hands it over:
// pieces of any size, then the end of input unless it finished before.
struct scanned {
    std::optional<std::int32_t> selection;
    std::size_t used = 0;
};

scanned scan_in_pieces(std::string_view input, const std::vector<std::size_t>& cuts) {
    selection_scanner scanner;
    scanned result;
    std::size_t from = 0;
    for (std::size_t at = 0; at <= cuts.size() && !scanner.finished; ++at) {
        const std::size_t to = at < cuts.size() ? cuts[at] : input.size();
        const std::string_view piece = input.substr(from, to - from);
        const std::size_t used = scan_selection(scanner, piece);
        result.used += used;
        EXPECT_TRUE(used == piece.size() || scanner.finished) << "stopped early without finishing";
        from = to;
    }
    if (!scanner.finished) {
        end_of_selection_input(scanner);
    }
    EXPECT_EQ(scan_selection(scanner, "7"), 0U) << "went on after finishing";
    result.selection = scanned_selection(scanner);
    return result;
}

TEST_P(read_selection_reads, same_result_whole_byte_by_byte_and_split_anywhere) {
    const reading_case& c = GetParam();
    const auto expect_read = [&](const std::vector<std::size_t>& cuts, const std::string& how) {
        const scanned found = scan_in_pieces(c.input, cuts);
        EXPECT_EQ(found.selection, c.selection) << how;
        EXPECT_EQ(found.used, c.consumed) << how;
    };
    expect_read({}, "whole");
    std::vector<std::size_t> every_byte(c.input.size());
    for (std::size_t at = 0; at < every_byte.size(); ++at) {
        every_byte[at] = at + 1;
    }
    expect_read(every_byte, "byte by byte");
    // Split in two at every point of a short input; of a long one, near its
    // end (where the run gives way to what follows) and in stretches through
    // the run.
    for (std::size_t at = 0; at <= c.input.size(); ++at) {
        if (c.input.size() <= 96 || c.input.size() - at < 40 || at % 4093 < 40) {
            expect_read({at}, "split at " + std::to_string(at));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(table, read_selection_reads, testing::ValuesIn(reading_cases));

TEST(read_selection, takes_the_buffer_alone_however_long_the_input) {
    // Four mebibytes of zeros through a 16-byte buffer: the result depends on
    // the digits behind them, and nothing grows with the input.
    const std::string input = std::string(std::size_t{4} << 20U, '0') + "3";
    std::vector<char> buffer(16);
    piecewise_source source{input, {16}};
    const selection_read found = read_selection(buffer, source);
    EXPECT_EQ(found.selection, 3);
    EXPECT_EQ(found.consumed, input.size());
}

// The run lengths are measured a machine word at a time; every byte value at
// every position of a word must end a run exactly where a byte-by-byte look
// would.
struct run_kind {
    const char* name;
    std::size_t (*span)(std::string_view);
    char filler;
    bool (*belongs)(unsigned char);
};

const run_kind run_kinds[] = {
    {"white space", white_space_span, ' ', [](unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }},
    {"zeros", zero_span, '0', [](unsigned char c) { return c == '0'; }},
    {"digits", digit_span, '7', [](unsigned char c) { return c >= '0' && c <= '9'; }},
};

TEST(run_spans, stop_at_the_first_byte_outside_the_run_at_every_position) {
    for (const run_kind& kind : run_kinds) {
        // Up to past two blocks of four words, so that the end falls in every
        // lane of every word of a block and in the bytes after the last word.
        for (std::size_t length = 0; length <= 70; ++length) {
            for (int value = 0; value < 256; ++value) {
                const auto byte = static_cast<unsigned char>(value);
                std::string text(length, kind.filler);
                text += static_cast<char>(byte);
                text += '!';
                const std::size_t expected = length + (kind.belongs(byte) ? 1 : 0);
                ASSERT_EQ(kind.span(text), expected) << kind.name << ", byte " << value << " after " << length;
            }
        }
    }
}

TEST(run_spans, measure_a_whole_run_that_fills_the_text) {
    for (const run_kind& kind : run_kinds) {
        for (std::size_t length = 0; length <= 70; ++length) {
            EXPECT_EQ(kind.span(std::string(length, kind.filler)), length) << kind.name;
        }
    }
}

}  // namespace
