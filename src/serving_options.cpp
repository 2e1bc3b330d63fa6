#include "serving_options.hpp"

#include "address_reader.hpp"

namespace {

constexpr std::string_view proxy_option = "--proxy-from=";

// The length of a C string, counted here: the program imports no library
// function for it.
std::string_view argument_text(const char* argument) {
    std::size_t length = 0;
    while (argument[length] != '\0') {
        ++length;
    }
    return {argument, length};
}

// Parts of a text, without substr: the program links nothing that could throw.
std::string_view first_part(std::string_view text, std::size_t length) {
    return {text.data(), length < text.size() ? length : text.size()};
}

std::string_view rest_after(std::string_view text, std::size_t length) {
    return length < text.size() ? std::string_view(text.data() + length, text.size() - length) : std::string_view();
}

bool begins_with(std::string_view text, std::string_view start) {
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

bool read_network(std::string_view text, network& read) {
    std::size_t slash = 0;
    while (slash < text.size() && text[slash] != '/') {
        ++slash;
    }
    const std::string_view address = first_part(text, slash);
    if (!read_address(address, read.address)) {
        return false;
    }
    bool ipv4 = true;  // written without a colon
    for (const char character : address) {
        ipv4 = ipv4 && character != ':';
    }
    const unsigned most = ipv4 ? 32 : 128;
    unsigned prefix = most;
    if (slash < text.size()) {
        const std::string_view digits = rest_after(text, slash + 1);
        if (digits.empty() || digits.size() > 3 || (digits.size() > 1 && digits[0] == '0')) {
            return false;
        }
        prefix = 0;
        for (const char digit : digits) {
            if (digit < '0' || digit > '9') {
                return false;
            }
            prefix = prefix * 10 + static_cast<unsigned>(digit - '0');
        }
        if (prefix > most) {
            return false;
        }
    }
    read.prefix = static_cast<std::uint8_t>(ipv4 ? prefix + ipv4_prefix_offset : prefix);
    // No host bits beyond the prefix.
    return network_around(read.address, read.prefix) == read;
}

}  // namespace

option_problem read_serving_options(std::span<char* const> arguments, serving_options& options) {
    for (const char* const argument : arguments) {
        const std::string_view text = argument_text(argument);
        if (!begins_with(text, proxy_option)) {
            return {"unknown argument", text};
        }
        if (options.trusted_count == max_trusted_networks) {
            return {"at most 16 --proxy-from networks", text};
        }
        if (!read_network(rest_after(text, proxy_option.size()), options.trusted[options.trusted_count])) {
            return {"not a network (ADDRESS or ADDRESS/PREFIX, no host bits past the prefix)", text};
        }
        ++options.trusted_count;
    }
    return {};
}

bool is_trusted(const serving_options& options, const ip_address& address) {
    for (std::size_t which = 0; which < options.trusted_count; ++which) {
        if (within(options.trusted[which], address)) {
            return true;
        }
    }
    return false;
}
