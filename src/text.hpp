#pragma once

// Small helpers on texts, written here rather than taken from the library:
// the program links nothing that could throw (substr can), and imports no
// library function to measure or compare memory (each import costs every run
// a symbol lookup before main).

#include <cstddef>
#include <cstdint>
#include <string_view>

// A C string, its length counted here.
inline std::string_view text_of(const char* text) {
    std::size_t length = 0;
    while (text[length] != '\0') {
        ++length;
    }
    return {text, length};
}

// The first `length` characters of `text`, or all of it when shorter.
inline std::string_view first_part(std::string_view text, std::size_t length) {
    return {text.data(), length < text.size() ? length : text.size()};
}

// What follows the first `length` characters of `text`.
inline std::string_view rest_after(std::string_view text, std::size_t length) {
    return length < text.size() ? std::string_view(text.data() + length, text.size() - length) : std::string_view();
}

inline bool begins_with(std::string_view text, std::string_view start) {
    if (text.size() < start.size()) {
        return false;
    }
    for (std::size_t position = 0; position < start.size(); ++position) {
        if (text[position] != start[position]) {
            return false;
        }
    }
    return true;
}

// Where `character` first stands in `text`, or its length.
inline std::size_t position_of(std::string_view text, char character) {
    std::size_t position = 0;
    while (position < text.size() && text[position] != character) {
        ++position;
    }
    return position;
}

// `text` read as a decimal number of at most `most`, every character a
// digit; false when it is not one.
inline bool read_decimal(std::string_view text, std::uint64_t most, std::uint64_t& value) {
    value = 0;
    if (text.empty()) {
        return false;
    }
    for (const char digit : text) {
        if (digit < '0' || digit > '9' || value > (most - static_cast<std::uint64_t>(digit - '0')) / 10) {
            return false;
        }
        value = value * 10 + static_cast<std::uint64_t>(digit - '0');
    }
    return true;
}

// The value of the environment variable `name` ("NAME" without the "="),
// or nothing when it is not set.
inline std::string_view variable(char** environment, std::string_view name) {
    for (char** entry = environment; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string_view text = text_of(*entry);
        if (begins_with(text, name) && text.size() > name.size() && text[name.size()] == '=') {
            return rest_after(text, name.size() + 1);
        }
    }
    return {};
}
