#pragma once

// The dialogue itself, whoever it is held with: the opening that greets and
// prompts, and the answer a selection draws. A person at a terminal and a
// client of the server see exactly the same texts.

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace dialogue_texts {

inline constexpr std::string_view banner_title = "Welcome to Pennonry \n";
inline constexpr std::string_view rule_line = "------------------------------\n";
inline constexpr std::string_view banner_author = "Zarn's Final Project \n";
inline constexpr std::string_view menu = "1: Norway  2: Xorway 3: Andway \n";
inline constexpr std::string_view prompt = "Enter A Selection: ";

// The texts of one message joined at compile time, so that each is written
// in one piece.
template <const std::string_view&... parts>
inline constexpr auto joined = [] {
    std::array<char, (parts.size() + ...)> text{};
    auto end = text.begin();
    ((end = std::ranges::copy(parts, end).out), ...);
    return text;
}();

inline constexpr auto opening_text = joined<banner_title, rule_line, banner_author, menu, prompt>;

}  // namespace dialogue_texts

// The banner, the menu and the prompt, written before the selection is read.
inline constexpr std::string_view opening{dialogue_texts::opening_text.data(), dialogue_texts::opening_text.size()};

inline constexpr std::int32_t hidden_selection = 5738;

// The menu number `selection` names (1, 2 or 3), or 0 when it names none.
constexpr int menu_number(std::optional<std::int32_t> selection) {
    return selection && *selection >= 1 && *selection <= 3 ? *selection : 0;
}

// The whole answer to `selection` (empty when no number was read): the flag's
// picture for a menu number, the hidden message for the hidden selection, the
// rebuke for anything else. On the hidden path it also makes the flag token.
std::string_view answer_to(std::optional<std::int32_t> selection);
