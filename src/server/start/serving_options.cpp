/*
 * Turns the command line into a serving_options, one argument at a time, stopping at the first
 * that cannot be taken. read_argument matches the text against the option prefixes and passes the
 * value to the reader for addresses, networks or origins; a slot of a fixed array counts only once
 * its value has passed every check. The views stored point into the argument strings themselves,
 * which must outlive the options. problem formats the one-line message, here and in the later
 * steps of the start, and is_trusted searches the networks read.
 */
#include "serving_options.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <optional>
#include <system_error>
#include <utility>

namespace {

// The '=' is part of each option's name here: names_option_alone relies on its being the last
// character.
constexpr std::string_view proxy_option = "--proxy-from=";

// The options that open a listening socket, and what its clients speak.
constexpr std::array<std::pair<std::string_view, protocol>, 3> listen_options = {{
    {"--listen=", protocol::dialogue},
    {"--web=", protocol::web},
    {"--metrics=", protocol::metrics},
}};
constexpr std::string_view origin_option = "--web-origin=";

// A decimal number of at most `most`, every character a digit, without
// leading zeros.
std::optional<unsigned> read_decimal(std::string_view text, unsigned most) {
    unsigned value = 0;
    const auto [end, failure] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops at the first character that is no digit, so "80x" gives 80 with `end` short
    // of the text, and a number too large for unsigned gives a failure. "080" falls to its leading
    // zero while "0" alone passes, so callers that cannot take 0 test for it.
    if (text.empty() || text[0] == '+' || (text.size() > 1 && text[0] == '0') || failure != std::errc() ||
        end != text.data() + text.size() || value > most) {
        return std::nullopt;
    }
    return value;
}

// An origin as a browser sends it (RFC 6454): http or https, a host (a
// name, an IPv4 address, or an IPv6 one in brackets) and a port other than
// the scheme's own, which a browser leaves out; no user, path, query or
// fragment.
bool is_origin(std::string_view origin) {
    const std::size_t scheme_end = origin.find("://");
    const std::string_view scheme = origin.substr(0, scheme_end);
    // Without "://" scheme_end is npos; this must return before the host is cut at scheme_end + 3,
    // which would wrap round to 2.
    if (scheme_end == std::string_view::npos || (scheme != "http" && scheme != "https")) {
        return false;
    }
    std::string_view host = origin.substr(scheme_end + 3);
    std::string_view port;
    // In "[::1]:8080" the bracket is at 4, which leaves "::1" as the host and ":8080" as the port.
    if (host.starts_with('[')) {
        const std::size_t bracket = host.find(']');
        if (bracket == std::string_view::npos) {
            return false;
        }
        port = host.substr(bracket + 1);
        host = host.substr(1, bracket - 1);
        if (!read_address(host) || host.find(':') == std::string_view::npos) {
            return false;
        }
    } else {
        const std::size_t colon = std::min(host.find(':'), host.size());
        port = host.substr(colon);
        host = host.substr(0, colon);
        constexpr std::string_view name_characters =
            "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-_";
        if (host.empty() || host.find_first_not_of(name_characters) != std::string_view::npos) {
            return false;
        }
    }
    if (port.empty()) {
        return true;
    }
    // Text after a bracket that does not begin with ':' gives no number. Port 80 is refused for
    // http but taken for https, whose own is 443.
    const std::optional<unsigned> number = port.starts_with(':') ? read_decimal(port.substr(1), 65535) : std::nullopt;
    const unsigned own_port = scheme == "http" ? 80 : 443;
    return number && *number != 0 && *number != own_port;
}

// Reads ADDRESS or ADDRESS/PREFIX. An IPv4 prefix is moved up by ipv4_prefix_offset, since the
// address is held in its mapped form. `read` may be written even when the result is false, so the
// caller must count the slot only on true.
bool read_network(std::string_view text, network& read) {
    const std::size_t slash = std::min(text.find('/'), text.size());
    const std::optional<ip_address> address = read_address(text.substr(0, slash));
    if (!address) {
        return false;
    }
    const bool ipv4 = text.substr(0, slash).find(':') == std::string_view::npos;
    // The full length serves as the prefix when none is given and as the upper limit when one is:
    // "/33" fails for IPv4, and so does a bare "/".
    std::optional<unsigned> prefix = ipv4 ? 32U : 128U;
    if (slash < text.size()) {
        const std::string_view digits = text.substr(slash + 1);
        prefix = read_decimal(digits, *prefix);
    }
    if (!prefix) {
        return false;
    }
    read = {*address, static_cast<std::uint8_t>(ipv4 ? *prefix + ipv4_prefix_offset : *prefix)};
    // No host bits beyond the prefix.
    return network_around(read.address, read.prefix) == read;
}

// Whether a connection can reach `address`: not a multicast group (IPv4
// 224.0.0.0/4, IPv6 ff00::/8) nor the IPv4 broadcast address.
bool reachable(const ip_address& address) {
    if (is_ipv4(address)) {
        // The IPv4 address is in the last four bytes. The mask keeps the top four bits: 239 (0xef)
        // gives 0xe0, a multicast group, while 240 (0xf0) does not.
        const bool multicast = (address[12] & 0xf0U) == 0xe0U;
        const bool broadcast = address[12] == 0xff && address[13] == 0xff && address[14] == 0xff && address[15] == 0xff;
        return !multicast && !broadcast;
    }
    return address[0] != 0xff;
}

// ADDRESS:PORT, an IPv6 address in brackets.
start_problem read_listen_address(std::string_view argument, std::string_view value, listen_address& read) {
    read.argument = argument;
    read.ipv6 = value.starts_with('[');
    const std::size_t address_end = read.ipv6 ? value.find(']') : std::min(value.find(':'), value.size());
    const std::string_view address =
        read.ipv6 ? value.substr(1, address_end == std::string_view::npos ? value.size() : address_end - 1)
                  : value.substr(0, address_end);
    const std::string_view after =
        address_end == std::string_view::npos ? std::string_view() : value.substr(address_end + (read.ipv6 ? 1 : 0));
    // The minimum matters when `after` is empty, as substr throws for a start beyond the end.
    const std::string_view port_text = after.substr(std::min<std::size_t>(1, after.size()));
    constexpr const char* not_numeric = "not a numeric address (an IPv4 address, or an IPv6 one in brackets): %.*s";
    // An IPv6 address without brackets, such as ::1:4000, is cut at its first colon and leaves
    // others behind. Testing this before the port makes the message speak of the address.
    if (!read.ipv6 && port_text.find(':') != std::string_view::npos) {
        return problem(not_numeric, static_cast<int>(argument.size()), argument.data());
    }
    if (!after.starts_with(':')) {
        return problem("no port (ADDRESS:PORT, an IPv6 address in brackets): %.*s", static_cast<int>(argument.size()),
                       argument.data());
    }
    const std::optional<unsigned> port = read_decimal(port_text, 65535);
    if (!port || *port == 0) {
        return problem("not a port from 1 to 65535: %.*s", static_cast<int>(argument.size()), argument.data());
    }
    const std::optional<ip_address> read_as = read_address(address);
    if (!read_as || read.ipv6 != (address.find(':') != std::string_view::npos)) {
        return problem(not_numeric, static_cast<int>(argument.size()), argument.data());
    }
    if (!reachable(*read_as)) {
        return problem("not an address clients can connect to (multicast or broadcast): %.*s",
                       static_cast<int>(argument.size()), argument.data());
    }
    read.address = *read_as;
    read.port = static_cast<std::uint16_t>(*port);
    return {};
}

// An option's name alone, as if its value were to follow as the next
// argument.
bool names_option_alone(std::string_view text, std::string_view option) {
    // "--listen" is one character shorter than "--listen=" and matches; "--lis" does not, and ends
    // as an unknown argument.
    return text.size() + 1 == option.size() && option.starts_with(text);
}

start_problem read_argument(std::string_view text, serving_options& options) {
    const int length = static_cast<int>(text.size());
    // Tested before the prefixes, which need the '=' and would let "--listen" fall through to the
    // unknown arguments.
    const bool alone = names_option_alone(text, proxy_option) || names_option_alone(text, origin_option) ||
                       std::ranges::any_of(listen_options, [text](const auto& option) {
                           return names_option_alone(text, option.first);
                       });
    if (alone) {
        return problem("an option's value follows its '=', as in --listen=ADDRESS:PORT: %.*s", length, text.data());
    }
    for (const auto& [option, speaks] : listen_options) {
        if (!text.starts_with(option)) {
            continue;
        }
        // The three options share one array and its limit. The test comes before the slot is
        // referred to, since a full array has none at listen_count.
        if (options.listen_count == max_listen_addresses) {
            return problem("at most %zu --listen, --web and --metrics addresses: %.*s", max_listen_addresses, length,
                           text.data());
        }
        listen_address& read = options.listen[options.listen_count];
        read.speaks = speaks;
        // A refused address may leave the slot partly filled, but the count stays as it was.
        const start_problem wrong = read_listen_address(text, text.substr(option.size()), read);
        if (!wrong) {
            ++options.listen_count;
        }
        return wrong;
    }
    if (text == "--no-sandbox") {
        options.sandboxed = false;
        return {};
    }
    if (text == "--help" || text == "--version") {
        // Reading goes on after either, so a bad argument later still stops the start, and the
        // last of the two given wins.
        options.asks = text == "--help" ? serving_options::asking::for_help : serving_options::asking::for_version;
        return {};
    }
    if (text.starts_with(origin_option)) {
        const std::string_view origin = text.substr(origin_option.size());
        if (options.web_origin_count == max_web_origins) {
            return problem("at most %zu --web-origin origins: %.*s", max_web_origins, length, text.data());
        }
        if (!is_origin(origin)) {
            return problem("not an origin (SCHEME://HOST or SCHEME://HOST:PORT, over http or https): %.*s", length,
                           text.data());
        }
        options.web_origins[options.web_origin_count++] = origin;
        return {};
    }
    if (!text.starts_with(proxy_option)) {
        return problem("unknown argument: %.*s", length, text.data());
    }
    if (options.trusted_count == max_trusted_networks) {
        return problem("at most %zu --proxy-from networks: %.*s", max_trusted_networks, length, text.data());
    }
    if (!read_network(text.substr(proxy_option.size()), options.trusted[options.trusted_count])) {
        return problem("not a network (ADDRESS or ADDRESS/PREFIX, no host bits past the prefix): %.*s", length,
                       text.data());
    }
    ++options.trusted_count;
    return {};
}

}  // namespace

// vsnprintf cuts the line to 255 characters and ends it, so an overlong argument, told last, is
// shortened. The text must not come out empty, as that means no problem.
start_problem problem(const char* format, ...) {
    start_problem made;
    std::va_list arguments;
    va_start(arguments, format);
    static_cast<void>(std::vsnprintf(made.text.data(), made.text.size(), format, arguments));
    va_end(arguments);
    return made;
}

// Every element is read as an option, so the program's own name must not be in the span. What was
// read before a refused argument stays in `options`.
start_problem read_serving_options(std::span<char* const> arguments, serving_options& options) {
    for (const char* const argument : arguments) {
        if (start_problem wrong = read_argument(argument, options)) {
            return wrong;
        }
    }
    return {};
}

bool is_trusted(const serving_options& options, const ip_address& address) {
    // Slots past the count are zeroed or hold a refused value, so they must not be compared; with
    // no networks, no address is trusted.
    for (std::size_t which = 0; which < options.trusted_count; ++which) {
        if (within(options.trusted[which], address)) {
            return true;
        }
    }
    return false;
}
