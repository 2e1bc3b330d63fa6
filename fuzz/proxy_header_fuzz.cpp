// Checks the PROXY header reader against itself: read whole and read in
// pieces whose sizes the input chooses, it must reach the same verdict, take
// the same bytes and assemble the same client address; it never takes a
// byte past the header, takes every byte of a header not yet complete, and
// honours a version 2 header's length exactly. And it holds the address
// reader, which reads a version 1 header's addresses and the command line's,
// to the C library's inet_pton on the input taken as text.

#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "address_reader.hpp"
#include "pieces.hpp"
#include "proxy_header.hpp"

namespace {

[[noreturn]] void differ() {
    std::abort();
}

// The input up to its first NUL, as inet_pton sees a C string.
void check_address_text(std::string_view input) {
    const std::string text(input.substr(0, input.find('\0')));
    ip_address read{};
    const bool accepted = read_address(text, read);
    ip_address expected{};
    bool expected_accepted = false;
    if (text.find(':') != std::string::npos) {
        expected_accepted = inet_pton(AF_INET6, text.c_str(), expected.data()) == 1;
    } else {
        expected[10] = 0xff;
        expected[11] = 0xff;
        expected_accepted = inet_pton(AF_INET, text.c_str(), expected.data() + 12) == 1;
    }
    if (accepted != expected_accepted || (accepted && read != expected)) {
        differ();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) {
        return 0;
    }
    const unsigned pattern = data[0] | (unsigned{data[1]} << 8U);
    const std::string_view input(reinterpret_cast<const char*>(data + 2), size - 2);
    check_address_text(input);

    proxy_header_reader whole;
    const std::size_t used_whole = read_proxy_header(whole, input);

    // Piece sizes in a cycle of five, each picked by three bits of the pattern.
    constexpr std::size_t piece_sizes[] = {1, 2, 3, 7, 12, 16, 17, 200};
    std::size_t piece_number = 0;
    proxy_header_reader pieces;
    const std::size_t used = feed_in_pieces(
        input, [&](std::size_t from) { return from + piece_sizes[(pattern >> (piece_number++ % 5 * 3)) & 7U]; },
        [&](std::string_view piece) { return read_proxy_header(pieces, piece); },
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
