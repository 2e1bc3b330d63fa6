// Checks the HTTP request head reader against itself: read whole and read
// in pieces whose sizes the input chooses, it must reach the same verdict,
// take the same bytes and keep the same fields; it never takes a byte past
// the head, and takes every byte of a head not yet complete.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "http.hpp"
#include "pieces.hpp"

namespace {

[[noreturn]] void differ() {
    std::abort();
}

bool same_fields(const http_request_reader& one, const http_request_reader& other) {
    return one.method == other.method && one.http_1_1 == other.http_1_1 && one.target.view() == other.target.view() &&
           one.target.overflowed == other.target.overflowed && one.host.view() == other.host.view() &&
           one.origin.view() == other.origin.view() && one.websocket_key.view() == other.websocket_key.view() &&
           one.websocket_version.view() == other.websocket_version.view() &&
           one.upgrade_to_websocket == other.upgrade_to_websocket && one.connection_upgrade == other.connection_upgrade;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::optional<fuzzed_cutting> cutting = fuzzed_cutting_of(data, size, around_headers);
    if (!cutting) {
        return 0;
    }
    const std::string_view input = cutting->input;

    http_request_reader whole;
    const std::size_t used_whole = read_request_head(whole, input);

    http_request_reader pieces;
    const std::size_t used = feed_in_pieces(
        input, *cutting, [&](std::string_view piece) { return read_request_head(pieces, piece); },
        [&] { return pieces.verdict != request_verdict::incomplete; });

    if (whole.verdict != pieces.verdict || used_whole != used || used > input.size()) {
        differ();
    }
    if (whole.verdict == request_verdict::incomplete && used != input.size()) {
        differ();
    }
    if (whole.verdict == request_verdict::complete && !same_fields(whole, pieces)) {
        differ();
    }
    return 0;
}
