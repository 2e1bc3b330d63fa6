/*
 * Holds the texts as constants over string literals and joins the opening to one answer to make a
 * whole session's output. The tables of exchanges point at the same constants, so a changed byte
 * here changes what the in-process and the end-to-end tests expect alike. Being inline, they can
 * be included by several test programs' sources without clashing definitions.
 */
#pragma once

// Everything Pennonry can write, as the user sees it, kept in one place for
// every test that checks its output byte for byte.

#include <string>
#include <string_view>

namespace expected {

// Blanks before the newlines count, as does the one after the last colon. No newline follows the
// prompt, so an answer begins on the same line: "Enter A Selection: Norway! ".
inline constexpr std::string_view opening =
    "Welcome to Pennonry \n"
    "------------------------------\n"
    "Zarn's Final Project \n"
    "1: Norway  2: Xorway 3: Andway \n"
    "Enter A Selection: ";

// The title line ends in a blank, and 14 rows of picture follow it.
inline constexpr std::string_view norway =
    "Norway! \n"
    ".......;xo,dd,..........................\n"
    ".''''''c0x:OO;'''''''''''''''''''''''''.\n"
    ".''''''c0x:OO;'''''''''''''''''''''''''.\n"
    ".''''''c0x:OO;'''''''''''''''''''''''''.\n"
    ".''''''c0x:OO;'''''''''''''''''''''''''.\n"
    ";ccccccdKx;O0occcccccccccccccccccccccc:'\n"
    "lxxxxxxxd;.:dxxxxxxxxxxxxxxxxxxxxxxxddd;\n"
    "ldddddddl,.;odddddddddddddddddddddddddo;\n"
    ":llllllxKd;kKdlllllllllllllllllllllllll,\n"
    ".''''''c0x:OO;'''''''''''''''''''''''''.\n"
    ".''''''c0x:OO;'''''''''''''''''''''''''.\n"
    ".''''''c0x:OO;'''''''''''''''''''''''''.\n"
    ".''''''c0x:OO;'''''''''''''''''''''''''.\n"
    ".'''''':Od;kk;.'''''''''''''''''''''''..\n";

// This picture has 13 rows, one fewer than the other two, so the answers cannot be checked by a
// shared line count.
inline constexpr std::string_view xorway =
    "Xorway! \n"
    "........................................\n"
    ".'''''',;:;;;,,,'''''''''''''''''''''''.\n"
    ".'''';cdxlccllllooollc;,'''''''''''''''.\n"
    ".',';dkoll:.'coolllllllool;''''''''''''.\n"
    ",llloxd:';oc'cOkloooolllllooc;'''''''''.\n"
    ",lllllllc,.;:,ox;'',,;coooccodl;'''''''.\n"
    ",lllllllxx;l0c:xc''''''',:odc:oolllllll:\n"
    ".'''''''cx:cKo:xc''''''''';dk;,looooooo:\n"
    ";llllllldo,ck:cx:'''''',:odl:ldolllllll;\n"
    ",llllllc,.,:''dd;,;clloolccldo:''''''''.\n"
    ";llloOkc;ldc,oOxlllllllllool;''''''''''.\n"
    ".''',ldxxl;';looolllllolc;'''''''''''''.\n"
    ".''''',coollllollc:;,,'''''''''''''''''.\n";

inline constexpr std::string_view andway =
    "Andway! \n"
    "........................................\n"
    ".'''''';cccccccccccccccc:;,''''''''''''.\n"
    ".''''':xdcllllllllllllllllooc;'''''''''.\n"
    ".,,,,,lk:,ddllllllllllllllccodl,'''''''.\n"
    ",llllloo,:kc,,,,,,,,,,,,;codc:dd;''''''.\n"
    ";lllllol':xc'''''''''''''''cxl;dd;,,,,,'\n"
    "'::::ok:xc''''''''''''''''''lx:;oolllllc\n"
    ".'''''cx::xc''''''''''''''''ck:'cllllllc\n"
    ";llllldd,:xc''''''''''''''',dd;oklccccc:\n"
    ";ooooooc':xc''''''''''''',cdo:lxc''''''.\n"
    ",clcccdk::kxlllllllllllooolccod:'''''''.\n"
    ".'''''cxl;loooooooooooollllooc,''''''''.\n"
    ".''''',lololllllllllllloolc;'''''''''''.\n"
    ".''''''''''''''''''''''''''''''''''''''.\n";

// No newline at the end: the output stops right after the exclamation mark.
inline constexpr std::string_view secret = "OMG SECERT!\nYou Found a Flag!";

// Draws on the prompt's line, so its first row of dashes appears right after "Enter A Selection:
// ". The two lines below that row end in a blank, while "ZARN'S PROJECT" does not.
inline constexpr std::string_view rebuke =
    "------------------------------\n"
    "THAT WAS NOT A SELECTION \n"
    "HOW DARE YOU TRY TO BREAK \n"
    "ZARN'S PROJECT\n"
    "------------------------------\n";

// The whole output of a run whose answer is `answer`.
inline std::string session(std::string_view answer) {
    // The opening is copied into a new string before the answer is added, and nothing goes between
    // them. A session ending in the secret therefore has no final newline, and an empty answer
    // gives the opening alone.
    return std::string(opening).append(answer);
}

}  // namespace expected
