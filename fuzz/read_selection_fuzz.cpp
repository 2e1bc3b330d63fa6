// Checks read_selection against the C library's strtol, base 10, bounded to
// the 32-bit range: the same number, or the same lack of one, and, when a
// number is read, the same place where reading stopped.
//
// The first two bytes of each input choose the size of the reading buffer
// and the sizes of the pieces the input arrives in, so that block refills
// fall at every point of the white space, the sign and the digits.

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
    return {static_cast<std::int32_t>(std::clamp(value, lowest, highest)), static_cast<std::size_t>(end - text.c_str())};
}

[[noreturn]] void differ() {
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) {
        return 0;
    }
    const std::size_t buffer_size = 1 + data[0] % 24;
    const unsigned pattern = data[1];
    const std::string input(reinterpret_cast<const char*>(data + 2), size - 2);

    std::vector<char> buffer(buffer_size);
    std::size_t delivered = 0;
    std::size_t calls = 0;
    bool ended = false;
    const auto source = [&](std::span<char> room) -> std::size_t {
        if (ended) {
            differ();  // asked again after the end of input
        }
        // Piece sizes from 1 to 8 in a pattern set by the input's second byte.
        const std::size_t piece = 1 + ((pattern >> (calls++ % 4 * 2)) & 7U);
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
