// Checks the PROXY header reader against itself: read whole and read in
// pieces whose sizes the input chooses, it must reach the same verdict, take
// the same bytes and assemble the same client address; it never takes a
// byte past the header, takes every byte of a header not yet complete, and
// honours a version 2 header's length exactly.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "pieces.hpp"
#include "proxy_header.hpp"

namespace {

[[noreturn]] void differ() {
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::optional<fuzzed_cutting> cutting = fuzzed_cutting_of(data, size, around_headers);
    if (!cutting) {
        return 0;
    }
    const std::string_view input = cutting->input;

    proxy_header_reader whole;
    const std::size_t used_whole = read_proxy_header(whole, input);

    proxy_header_reader pieces;
    const std::size_t used = feed_in_pieces(
        input, *cutting, [&](std::string_view piece) { return read_proxy_header(pieces, piece); },
        [&] { return pieces.verdict != proxy_verdict::incomplete; });

    if (whole.verdict != pieces.verdict || used_whole != used || used > input.size()) {
        differ();
    }
    if (whole.verdict == proxy_verdict::incomplete && used != input.size()) {
        differ();
    }
    if (whole.verdict == proxy_verdict::client && whole.client != pieces.client) {
        differ();
    }
    // A complete version 2 header is its 16 fixed bytes and then its length.
    if (input.size() >= 16 && input[0] == '\r' &&
        (whole.verdict == proxy_verdict::client || whole.verdict == proxy_verdict::own_addresses)) {
        const std::size_t length =
            (std::size_t{static_cast<std::uint8_t>(input[14])} << 8U) | static_cast<std::uint8_t>(input[15]);
        if (used != 16 + length) {
            differ();
        }
    }
    return 0;
}
