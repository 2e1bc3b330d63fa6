/*
 * Holds three flag pictures as rows of characters and hands out each one as a single finished
 * text. The compiler joins a title and its rows into one constant array, and the lookup by menu
 * number only returns a view of that array. Nothing is built or changed at run time, so calls
 * share no mutable state and need no order.
 */
#include "flag_art.hpp"

#include <algorithm>
#include <array>

namespace {

constexpr std::string_view dotted_row = "........................................";
constexpr std::string_view norway_bar = ".''''''c0x:OO;'''''''''''''''''''''''''.";

constexpr std::array<std::string_view, 14> norway_rows = {
    ".......;xo,dd,..........................",
    norway_bar,
    norway_bar,
    norway_bar,
    norway_bar,
    ";ccccccdKx;O0occcccccccccccccccccccccc:'",
    "lxxxxxxxd;.:dxxxxxxxxxxxxxxxxxxxxxxxddd;",
    "ldddddddl,.;odddddddddddddddddddddddddo;",
    ":llllllxKd;kKdlllllllllllllllllllllllll,",
    norway_bar,
    norway_bar,
    norway_bar,
    norway_bar,
    ".'''''':Od;kk;.'''''''''''''''''''''''..",
};

// One row fewer than the other two; the size of a picture follows from its own row count.
constexpr std::array<std::string_view, 13> xorway_rows = {
    dotted_row,
    ".'''''',;:;;;,,,'''''''''''''''''''''''.",
    ".'''';cdxlccllllooollc;,'''''''''''''''.",
    ".',';dkoll:.'coolllllllool;''''''''''''.",
    ",llloxd:';oc'cOkloooolllllooc;'''''''''.",
    ",lllllllc,.;:,ox;'',,;coooccodl;'''''''.",
    ",lllllllxx;l0c:xc''''''',:odc:oolllllll:",
    ".'''''''cx:cKo:xc''''''''';dk;,looooooo:",
    ";llllllldo,ck:cx:'''''',:odl:ldolllllll;",
    ",llllllc,.,:''dd;,;clloolccldo:''''''''.",
    ";llloOkc;ldc,oOxlllllllllool;''''''''''.",
    ".''',ldxxl;';looolllllolc;'''''''''''''.",
    ".''''',coollllollc:;,,'''''''''''''''''.",
};

constexpr std::array<std::string_view, 14> andway_rows = {
    dotted_row,
    ".'''''';cccccccccccccccc:;,''''''''''''.",
    ".''''':xdcllllllllllllllllooc;'''''''''.",
    ".,,,,,lk:,ddllllllllllllllccodl,'''''''.",
    ",llllloo,:kc,,,,,,,,,,,,;codc:dd;''''''.",
    ";lllllol':xc'''''''''''''''cxl;dd;,,,,,'",
    "'::::ok:xc''''''''''''''''''lx:;oolllllc",
    ".'''''cx::xc''''''''''''''''ck:'cllllllc",
    ";llllldd,:xc''''''''''''''',dd;oklccccc:",
    ";ooooooc':xc''''''''''''',cdo:lxc''''''.",
    ",clcccdk::kxlllllllllllooolccod:'''''''.",
    ".'''''cxl;loooooooooooollllooc,''''''''.",
    ".''''',lololllllllllllloolc;'''''''''''.",
    ".''''''''''''''''''''''''''''''''''''''.",
};

// Each title carries its own newline, so the join adds one only after the rows.
constexpr flag_art norway{"Norway! \n", norway_rows};
constexpr flag_art xorway{"Xorway! \n", xorway_rows};
constexpr flag_art andway{"Andway! \n", andway_rows};

// The array for a picture is sized from flag_width, so a shorter row would leave zero characters
// at its end. An entry missing from a row array is an empty view and fails here too.
static_assert(std::ranges::all_of(std::array{norway, xorway, andway}, [](const flag_art& flag) {
    return std::ranges::all_of(flag.rows, [](std::string_view row) { return row.size() == flag_width; });
}));

// The walk over a picture's title and rows is done by the compiler: each
// picture is kept as the very text written, so that showing it is one
// write and the program holds no pointers that need relocating at start-up.
template <const flag_art& flag>
constexpr auto drawn = [] {
    // For norway this is 9 + 14 * 41 = 583 characters, with no terminating zero.
    std::array<char, flag.title.size() + flag.rows.size() * (flag_width + 1)> text{};
    auto end = std::ranges::copy(flag.title, text.begin()).out;
    for (const std::string_view row : flag.rows) {
        end = std::ranges::copy(row, end).out;
        *end++ = '\n';
    }
    return text;
}();

}  // namespace

std::string_view flag_picture(int menu_number) {
    // Taken by reference, so that the view points into the static array and stays valid after the
    // return; a copy would leave it dangling.
    const auto text = [](const auto& drawn_text) { return std::string_view(drawn_text.data(), drawn_text.size()); };
    switch (menu_number) {
    case 1:
        return text(drawn<norway>);
    case 2:
        return text(drawn<xorway>);
    case 3:
        return text(drawn<andway>);
    default:
        return {};
    }
}
