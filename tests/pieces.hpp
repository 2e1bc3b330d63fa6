#pragma once

// Handing a reader its input in pieces, as an event loop does. The reading
// tests and the fuzz targets feed both readers (the number's scanner and
// the PROXY header's reader) through this one runner, and each must come
// to the same result however its input is cut.

#include <algorithm>
#include <cstddef>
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
