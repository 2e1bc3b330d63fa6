// Checks the WebSocket frame reader against itself: read whole and read in
// pieces whose sizes the input chooses, it must reach the same verdict,
// take the same bytes, give the same data in the same order, and keep the
// same ping for its pong.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "pieces.hpp"
#include "websocket_frames.hpp"

namespace {

[[noreturn]] void differ() {
    std::abort();
}

struct outcome {
    frame_reader reader;
    std::string data;
    std::size_t used = 0;
};

// Reads `input` through `next_end`'s pieces, each copied, as the server
// reads each piece in its own block.
template <typename NextEnd>
outcome read_all(std::string_view input, NextEnd next_end) {
    outcome read;
    read.used = feed_in_pieces(
        input, next_end,
        [&](std::string_view piece) {
            std::string copy(piece);
            const frames_read got = read_frames(read.reader, copy);
            read.data.append(copy, 0, got.data);
            return got.used;
        },
        [&] { return read.reader.verdict != frames_verdict::reading; });
    return read;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::optional<fuzzed_cutting> cutting = fuzzed_cutting_of(data, size, around_headers);
    if (!cutting) {
        return 0;
    }
    const std::string_view input = cutting->input;

    const outcome whole = read_all(input, [&](std::size_t) { return input.size(); });
    const outcome pieces = read_all(input, *cutting);

    if (whole.reader.verdict != pieces.reader.verdict || whole.used != pieces.used || whole.data != pieces.data) {
        differ();
    }
    if (whole.reader.verdict == frames_verdict::reading && whole.used != input.size()) {
        differ();
    }
    if (whole.reader.pong_due != pieces.reader.pong_due ||
        (whole.reader.pong_due && std::string_view(whole.reader.ping.data(), whole.reader.ping_length) !=
                                      std::string_view(pieces.reader.ping.data(), pieces.reader.ping_length))) {
        differ();
    }
    return 0;
}
