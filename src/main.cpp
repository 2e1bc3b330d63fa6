// Pennonry: shows a menu of flags, reads one selection and answers it once.

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "console.hpp"
#include "flag_art.hpp"
#include "read_selection.hpp"
#include "serving.hpp"

namespace {

constexpr std::string_view banner_title = "Welcome to Pennonry \n";
constexpr std::string_view rule_line = "------------------------------\n";
constexpr std::string_view banner_author = "Zarn's Final Project \n";
constexpr std::string_view menu = "1: Norway  2: Xorway 3: Andway \n";
constexpr std::string_view prompt = "Enter A Selection: ";
constexpr std::string_view secret_heading = "OMG SECERT!\n";
constexpr std::string_view secret_found = "You Found a Flag!";
constexpr std::string_view rebuke = "THAT WAS NOT A SELECTION \nHOW DARE YOU TRY TO BREAK \nZARN'S PROJECT\n";

constexpr std::int32_t hidden_selection = 5738;

// The block size cat uses: a long run of blanks or zeros is read in few calls.
constexpr std::size_t input_block_size = std::size_t{128} * 1024;

// The block is kept in static storage rather than in a stack frame, so that
// the program runs under a stack limit as small as the one cat needs, whatever
// the size of its environment. Its pages are only touched as far as input
// fills them.
std::array<char, input_block_size> input_block;

// The texts of one answer joined at compile time, so that each answer is
// written in one piece.
template <const std::string_view&... parts>
constexpr auto joined = [] {
    std::array<char, (parts.size() + ...)> text{};
    auto end = text.begin();
    ((end = std::ranges::copy(parts, end).out), ...);
    return text;
}();

constexpr auto opening = joined<banner_title, rule_line, banner_author, menu, prompt>;
constexpr auto secret_message = joined<secret_heading, secret_found>;
constexpr auto rebuke_between_rules = joined<rule_line, rebuke, rule_line>;

std::optional<std::int32_t> read_selection_from_input() {
    const selection_read found = read_selection(input_block, read_input);
    unread_input(found.fetched - found.consumed);
    return found.selection;
}

consteval std::uint64_t token_piece(std::string_view characters) {
    std::array<char, sizeof(std::uint64_t)> piece{};
    std::ranges::copy(characters, piece.begin());
    return std::bit_cast<std::uint64_t>(piece);
}

// The token is made here, on this path alone, and goes nowhere. Each piece is
// a volatile store so that the compiler keeps it as one 64-bit immediate
// written into the frame, instead of dropping the unused buffer or merging
// the pieces into one text in read-only data. The buffer is a plain array
// so that an unoptimised build, too, stores each piece straight into the frame
// rather than through an accessor call.
void build_flag_token() {
    [[maybe_unused]] volatile std::uint64_t flag_token[4];  // 32 characters, no terminating zero
    flag_token[0] = token_piece("pMqwm7Ed");
    flag_token[1] = token_piece("niUYbDHb");
    flag_token[2] = token_piece("zTkZMo34");
    flag_token[3] = token_piece("v9WDnrnE");
}

}  // namespace

int main() {
    ignore_stream_signals();
    write_text(opening);

    std::optional<std::int32_t> selection = read_selection_from_input();
    // A listening socket as standard input (the inetd "wait" convention)
    // means serving: each connection is answered by a process of its own,
    // which goes on from here with the connection as its standard streams.
    if (input_was_not_connected() && serve_connections()) {
        write_text(opening);
        selection = read_selection_from_input();
    }
    if (selection && *selection >= 1 && *selection <= 3) {
        print_flag(*selection);
    } else if (selection == hidden_selection) {
        build_flag_token();
        write_text(secret_message);
    } else {
        write_text(rebuke_between_rules);
    }
    return 0;
}
