// Checks the selection scanner against the C library's strtol, base 10,
// bounded to the 32-bit range: the same number, or the same lack of one, and,
// when a number is read, the same place where reading stopped.
//
// The first two bytes of each input choose the sizes of the pieces the rest
// arrives in, so that the pieces end at every point of the white space, the
// sign and the digits, and the word-at-a-time scanning of long runs meets the
// end of a piece at every offset.

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "pieces.hpp"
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
    const std::optional<fuzzed_cutting> cutting = fuzzed_cutting_of(data, size, around_words);
    if (!cutting) {
        return 0;
    }
    const std::string input(cutting->input);
    selection_scanner scanner;
    const std::size_t used = feed_in_pieces(
        input, *cutting,
        [&](std::string_view piece) {
            const std::size_t taken = scan_selection(scanner, piece);
            if (taken != piece.size() && !scanner.finished) {
                differ();  // stopped inside a piece without finishing
            }
            return taken;
        },
        [&] { return scanner.finished; });
    if (!scanner.finished) {
        end_of_selection_input(scanner);
    }

    // strtol stops at a NUL byte; so does the scanner, which takes no NUL as
    // white space or digit, so the comparison holds for any bytes.
    const reference_read expected = read_with_strtol(input);
    const std::optional<std::int32_t> found = scanned_selection(scanner);
    if (found != expected.selection) {
        differ();
    }
    if (found && used != expected.consumed) {
        differ();
    }
    return 0;
}
