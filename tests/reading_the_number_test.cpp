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

#include "exchanges.hpp"
#include "pieces.hpp"
#include "read_selection.hpp"

namespace {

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

class read_selection_reads : public testing::TestWithParam<exchange> {};

TEST_P(read_selection_reads, same_result_whatever_the_buffer_and_pieces) {
    const exchange& c = GetParam();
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
TEST_P(read_selection_reads, same_result_whole_byte_by_byte_and_split_anywhere) {
    const exchange& c = GetParam();
    for (const cutting& way : ways_to_cut(c.input.size())) {
        selection_scanner scanner;
        const std::size_t used = feed_cut(
            c.input, way,
            [&](std::string_view piece) {
                const std::size_t taken = scan_selection(scanner, piece);
                EXPECT_TRUE(taken == piece.size() || scanner.finished) << "stopped early without finishing";
                return taken;
            },
            [&] { return scanner.finished; });
        if (!scanner.finished) {
            end_of_selection_input(scanner);
        }
        EXPECT_EQ(scan_selection(scanner, "7"), 0U) << "went on after finishing";
        EXPECT_EQ(scanned_selection(scanner), c.selection) << way.name;
        EXPECT_EQ(used, c.consumed) << way.name;
    }
}

INSTANTIATE_TEST_SUITE_P(table, read_selection_reads, testing::ValuesIn(all_exchanges()));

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
