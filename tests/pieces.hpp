#pragma once

// Handing a reader its input in pieces, as an event loop does. The reading
// tests and the fuzz targets feed both readers (the number's scanner and
// the PROXY header's reader) through this one runner, and each must come
// to the same result however its input is cut.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Hands `input` to `read` piece by piece, each ending where `next_end`
// (given where it begins) says, until the input is all handed over or
// `finished` says the reader wants no more; returns the bytes `read` says
// it used. A piece may be empty.
template <typename NextEnd, typename Read, typename Finished>
std::size_t feed_in_pieces(std::string_view input, NextEnd next_end, Read read, Finished finished) {
    std::size_t used = 0;
    for (std::size_t from = 0; !finished();) {
        const std::size_t to = std::clamp<std::size_t>(next_end(from), from, input.size());
        used += read(input.substr(from, to - from));
        from = to;
        if (from == input.size()) {
            break;
        }
    }
    return used;
}

// A way of cutting an input: the positions where its pieces end, the last
// piece running to the end.
struct cutting {
    std::string name;
    std::vector<std::size_t> cuts;
};

// Feeds `input` cut as `way` says.
template <typename Read, typename Finished>
std::size_t feed_cut(std::string_view input, const cutting& way, Read read, Finished finished) {
    std::size_t next_cut = 0;
    return feed_in_pieces(
        input, [&](std::size_t) { return next_cut < way.cuts.size() ? way.cuts[next_cut++] : input.size(); }, read,
        finished);
}

// Whole, byte by byte, and split in two at every point; a long input is
// split near its end, where a run gives way to what follows, and in
// stretches through it.
inline std::vector<cutting> ways_to_cut(std::size_t length) {
    std::vector<cutting> ways = {{"whole", {}}, {"byte by byte", {}}};
    for (std::size_t end = 1; end <= length; ++end) {
        ways[1].cuts.push_back(end);
    }
    for (std::size_t at = 0; at <= length; ++at) {
        if (length <= 300 || length - at < 40 || at % 4093 < 40) {
            ways.push_back({"split at " + std::to_string(at), {at}});
        }
    }
    return ways;
}

// A fuzzer's input taken as a way of cutting and what is cut: the first two
// bytes pick the sizes of the pieces the rest arrives in, in a cycle of
// five, each by three of their bits, from eight sizes chosen to meet every
// boundary the reader keeps (a word, a header's fixed part) at every offset.
using piece_sizes = std::array<std::size_t, 8>;
inline constexpr piece_sizes around_words = {1, 2, 7, 8, 9, 31, 33, 200};
inline constexpr piece_sizes around_headers = {1, 2, 3, 7, 12, 16, 17, 200};

struct fuzzed_cutting {
    std::string_view input;
    unsigned pattern = 0;
    piece_sizes sizes{};
    std::size_t piece_number = 0;

    // Where the piece that begins at `from` ends.
    std::size_t operator()(std::size_t from) { return from + sizes[(pattern >> (piece_number++ % 5 * 3)) & 7U]; }
};

// None when the input is too short to hold the pattern.
inline std::optional<fuzzed_cutting> fuzzed_cutting_of(const std::uint8_t* data, std::size_t size,
                                                       const piece_sizes& sizes) {
    if (size < 2) {
        return std::nullopt;
    }
    return fuzzed_cutting{std::string_view(reinterpret_cast<const char*>(data + 2), size - 2),
                          data[0] | (unsigned{data[1]} << 8U), sizes};
}
