#pragma once

// Every exchange the tests hold with Pennonry, written once: what goes in,
// the number read from it and where reading stops, and the answer it draws.
// The reading tests run every row; a row marked so also runs the built
// program end to end, through a pipe, a file or a socket served by it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "expected_output.hpp"

namespace exchange_runs {
inline constexpr std::uint8_t in_process_only = 0;
inline constexpr std::uint8_t through_pipe = 1;
inline constexpr std::uint8_t through_file = 2;
inline constexpr std::uint8_t over_socket = 4;
inline constexpr std::uint8_t everywhere = through_pipe | through_file | over_socket;
inline constexpr std::uint8_t as_a_console = through_pipe | through_file;
}  // namespace exchange_runs

struct exchange {
    std::string input;
    std::optional<std::int32_t> selection;  // the number read; none when the input holds none
    // Where reading stops, the first byte left unread. With no number it
    // stops after the white space and any sign, at the byte that cannot go on.
    std::size_t consumed;
    std::string_view answer;
    std::uint8_t runs;  // where it also runs as a process, exchange_runs bits
};

inline const std::vector<exchange>& all_exchanges() {
    using namespace exchange_runs;
    constexpr std::int32_t lowest = -2147483647 - 1;
    constexpr std::int32_t highest = 2147483647;
    constexpr std::optional<std::int32_t> no_number;
    static const std::vector<exchange> table = {
        // Menu numbers, with and without what usually follows them.
        {"1", 1, 1, expected::norway, as_a_console},
        {"1\n", 1, 1, expected::norway, everywhere},
        {"2\n", 2, 1, expected::xorway, everywhere},
        {"3\n", 3, 1, expected::andway, everywhere},
        {"3abc\n", 3, 1, expected::andway, everywhere},
        {"3abc\nrest", 3, 1, expected::andway, in_process_only},
        {"1.9\n", 1, 1, expected::norway, as_a_console},
        {"1 2", 1, 1, expected::norway, in_process_only},
        {"12\xb3", 12, 2, expected::rebuke, in_process_only},  // '3' with its high bit set is not a digit
        // White space of every kind, however much.
        {"\n\n\n3\n", 3, 4, expected::andway, as_a_console},
        {"  \t2  \n", 2, 4, expected::xorway, as_a_console},
        {" \t\n\v\f\r42 ", 42, 8, expected::rebuke, in_process_only},
        {"\n\n  +03\n", 3, 7, expected::andway, over_socket},
        {std::string(300000, ' ') + "1", 1, 300001, expected::norway, in_process_only},
        {std::string(70000, '\n') + std::string(70000, '\t') + "2x", 2, 140001, expected::xorway, in_process_only},
        // Signs.
        {"+1\n", 1, 2, expected::norway, as_a_console},
        {"-1\n", -1, 2, expected::rebuke, everywhere},
        {"-3\n", -3, 2, expected::rebuke, as_a_console},
        {"-0", 0, 2, expected::rebuke, in_process_only},
        {"  +03\n", 3, 5, expected::andway, over_socket},
        // The hidden selection.
        {"5738\n", 5738, 4, expected::secret, everywhere},
        {"5738", 5738, 4, expected::secret, as_a_console},
        {"+5738\n", 5738, 5, expected::secret, as_a_console},
        {"  +5738", 5738, 7, expected::secret, in_process_only},
        {"0005738\n", 5738, 7, expected::secret, as_a_console},
        {"0005738", 5738, 7, expected::secret, over_socket},
        {"5738 and more\n", 5738, 4, expected::secret, as_a_console},
        {"-5738\n", -5738, 5, expected::rebuke, as_a_console},
        {"-0005738", -5738, 8, expected::rebuke, in_process_only},
        {"5739\n", 5739, 4, expected::rebuke, as_a_console},
        // Leading zeros count for nothing.
        {"0\n", 0, 1, expected::rebuke, as_a_console},
        {"007\n", 7, 3, expected::rebuke, as_a_console},
        {"03\n", 3, 2, expected::andway, as_a_console},
        {"00000000003\n", 3, 11, expected::andway, as_a_console},
        {std::string(200000, '0') + "5738!", 5738, 200004, expected::secret, in_process_only},
        {"4\n", 4, 1, expected::rebuke, as_a_console},
        // The 32-bit bounds, and beyond them the nearest bound, never a
        // wrapped value.
        {"2147483647", highest, 10, expected::rebuke, in_process_only},
        {"2147483648\n", highest, 10, expected::rebuke, as_a_console},
        {"-2147483648", lowest, 11, expected::rebuke, in_process_only},
        {"-2147483649\n", lowest, 11, expected::rebuke, as_a_console},
        {"12345678901\n", highest, 11, expected::rebuke, as_a_console},
        {"4294967299\n", highest, 10, expected::rebuke, everywhere},  // wraps to 3 where overflow is not bounded
        {"4294967297\n", highest, 10, expected::rebuke, as_a_console},
        {"-4294967295\n", lowest, 11, expected::rebuke, as_a_console},  // wraps to 1 likewise
        {"18446744073709551619", highest, 20, expected::rebuke, in_process_only},
        {"-18446744073709551617", lowest, 21, expected::rebuke, in_process_only},
        {"00000000002147483648", highest, 20, expected::rebuke, in_process_only},
        {"99999999999999999999999999999999x", highest, 32, expected::rebuke, in_process_only},
        {"99999999999999999999999999999999999999\n", highest, 38, expected::rebuke, as_a_console},
        {std::string(200000, '9') + "\n", highest, 200000, expected::rebuke, in_process_only},
        // No number at all.
        {"", no_number, 0, expected::rebuke, as_a_console},
        {"   \n\t", no_number, 5, expected::rebuke, in_process_only},
        {"\n\n  \n", no_number, 5, expected::rebuke, as_a_console},
        {"abc\n", no_number, 0, expected::rebuke, as_a_console},
        {"x\n", no_number, 0, expected::rebuke, everywhere},
        {"Norway\n", no_number, 0, expected::rebuke, as_a_console},
        {"x1", no_number, 0, expected::rebuke, in_process_only},
        {"-\n", no_number, 1, expected::rebuke, as_a_console},
        {"+\n", no_number, 1, expected::rebuke, as_a_console},
        {"-x", no_number, 1, expected::rebuke, in_process_only},
        {"--1\n", no_number, 1, expected::rebuke, as_a_console},
        {"+-1", no_number, 1, expected::rebuke, in_process_only},
        {"- 1\n", no_number, 1, expected::rebuke, as_a_console},
        {"\b1", no_number, 0, expected::rebuke, in_process_only},
        {std::string{'\0', '1', '\n'}, no_number, 0, expected::rebuke, as_a_console},
        {"\xa0\x31", no_number, 0, expected::rebuke, in_process_only},  // a no-break space is not white space here
        {"\x8d\x31", no_number, 0, expected::rebuke, in_process_only},  // nor is carriage return with its high bit set
        {"\xb1", no_number, 0, expected::rebuke, in_process_only},      // nor is a digit with its high bit set
        {"\xff\xfe\x31\n", no_number, 0, expected::rebuke, as_a_console},
        {".5", no_number, 0, expected::rebuke, in_process_only},
        {"%d%n%s\n", no_number, 0, expected::rebuke, as_a_console},
        // A PROXY header sent by a client itself is only input.
        {"PROXY TCP4 10.0.0.1 10.0.0.2 1 2\r\n1\n", no_number, 0, expected::rebuke, everywhere},
    };
    return table;
}

// Names a row in a test's report: its input, escaped, and cut short when long.
inline void PrintTo(const exchange& row, std::ostream* out) {
    constexpr std::string_view hex = "0123456789abcdef";
    *out << '"';
    for (const char character : std::string_view(row.input).substr(0, 40)) {
        const auto byte = static_cast<unsigned char>(character);
        if (character == '\n') {
            *out << "\\n";
        } else if (byte < 0x20 || byte >= 0x7f || character == '"' || character == '\\') {
            *out << "\\x" << hex[byte >> 4U] << hex[byte & 0xfU];
        } else {
            *out << character;
        }
    }
    *out << '"' << (row.input.size() > 40 ? "..." : "");
}

// The rows that also run as `runs` says.
inline std::vector<exchange> exchanges_run(std::uint8_t runs) {
    std::vector<exchange> chosen;
    for (const exchange& row : all_exchanges()) {
        if ((row.runs & runs) != 0) {
            chosen.push_back(row);
        }
    }
    return chosen;
}
