#include "dialogue.hpp"

#include <bit>

#include "flag_art.hpp"

namespace {

constexpr std::string_view secret_heading = "OMG SECERT!\n";
constexpr std::string_view secret_found = "You Found a Flag!";
constexpr std::string_view rebuke = "THAT WAS NOT A SELECTION \nHOW DARE YOU TRY TO BREAK \nZARN'S PROJECT\n";

constexpr auto secret_message = dialogue_texts::joined<secret_heading, secret_found>;
constexpr auto rebuke_between_rules =
    dialogue_texts::joined<dialogue_texts::rule_line, rebuke, dialogue_texts::rule_line>;

template <std::size_t length>
constexpr std::string_view text_of(const std::array<char, length>& text) {
    return {text.data(), length};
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

std::string_view answer_to(std::optional<std::int32_t> selection) {
    if (const int choice = menu_number(selection); choice != 0) {
        return flag_picture(choice);
    }
    if (selection == hidden_selection) {
        build_flag_token();
        return text_of(secret_message);
    }
    return text_of(rebuke_between_rules);
}
