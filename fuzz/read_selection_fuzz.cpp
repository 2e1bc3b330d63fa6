// Checks read_selection against the C library's strtol, base 10, bounded to
// the 32-bit range: the same number, or the same lack of one, and, when a
// number is read, the same place where reading stopped.
//
// The first three bytes of each input choose the size of the reading buffer
// and the sizes of the pieces the input arrives in, so that block refills
// fall at every point of the white space, the sign and the digits, and the
// scanning of long runs meets the end of a block at every offset.

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "read_selection.hpp"

namespace {

struct reference_read {
    std::optional<std::int32_t> selection;
    std::size_t consumed = 0;
};

reference_read read_with_strtol(const std::string& text) {
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(text.c_str(), &end, 10);
    if (end == text.c_str()) {
        return {};
    }
    constexpr long lowest = std::numeric_limits<std::int32_t>::min();
    constexpr long highest = std::numeric_limits<std::int32_t>::max();
    return {static_cast<std::int32_t>(std::clamp(value, lowest, highest)),
            static_cast<std::size_t>(end - text.c_str())};
}

[[noreturn]] void differ() {
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) {
        return 0;
    }
    const std::size_t buffer_size = 1 + data[0] % 96;
    const unsigned pattern = data[1] | (unsigned{data[2]} << 8U);
    const std::string input(reinterpret_cast<const char*>(data + 3), size - 3);

    std::vector<char> buffer(buffer_size);
    std::size_t delivered = 0;
    std::size_t calls = 0;
    bool ended = false;
    const auto source = [&](std::span<char> room) -> std::size_t {
        if (ended) {
            differ();  // asked again after the end of input
        }
        // Piece sizes in a cycle of five, each picked by three bits of the pattern.
        constexpr std::size_t piece_sizes[] = {1, 2, 7, 8, 9, 31, 33, 200};
        const std::size_t piece = piece_sizes[(pattern >> (calls++ % 5 * 3)) & 7U];
        const std::size_t count = std::min({piece, room.size(), input.size() - delivered});
        std::memcpy(room.data(), input.data() + delivered, count);
        delivered += count;
        ended = count == 0;
        return count;
    };
    const selection_read found = read_selection(buffer, source);

    // strtol stops at a NUL byte; so does read_selection, which takes no NUL
    // as white space or digit, so the comparison holds for any bytes.
    const reference_read expected = read_with_strtol(input);
    if (found.selection != expected.selection) {
        differ();
    }
    if (found.selection && found.consumed != expected.consumed) {
        differ();
    }
    if (found.consumed > found.fetched || found.fetched != delivered) {
        differ();
    }
    return 0;
}
