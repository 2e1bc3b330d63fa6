#pragma once

#include <cstddef>
#include <span>
#include <string_view>

// One flag picture: the title line, written first, and the rows in order.
// Every row is flag_width characters; a newline follows each when written.
struct flag_art {
    std::string_view title;
    std::span<const std::string_view> rows;
};

inline constexpr std::size_t flag_width = 40;

// The picture for menu number 1 (Norway), 2 (Xorway) or 3 (Andway) as it is
// written: its title line, then each row and a newline. Empty for any other
// number.
std::string_view flag_picture(int menu_number);
