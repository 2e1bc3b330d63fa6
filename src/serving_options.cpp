/*
 * Turns the command line into the listen addresses and proxy networks that serving uses.
 * read_serving_options takes the arguments in order and reads each value straight into the next
 * free slot of a fixed array in the caller's options, raising the count only once the value is
 * accepted. The first bad argument ends the reading with a problem. is_trusted later checks
 * addresses against the networks gathered here.
 */
#include "serving_options.hpp"

#include "address_reader.hpp"
#include "text.hpp"

namespace {

constexpr std::string_view proxy_option = "--proxy-from=";
constexpr std::string_view listen_option = "--listen=";

// The option's name alone, without its '=' and value.
bool names_option_alone(std::string_view text, std::string_view option) {
    return text.size() + 1 == option.size() && begins_with(option, text);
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
        // Three digits at most keep the sum below 1000, so it cannot overflow; /0 passes, /08 and
        // a bare slash do not.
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

// Whether a connection can reach `address`: not a multicast group (IPv4
// 224.0.0.0/4, IPv6 ff00::/8) nor the IPv4 broadcast address.
bool reachable(const ip_address& address) {
    if (is_ipv4(address)) {
        // A first byte from 224 to 239 has the top bits 1110.
        const bool multicast = (address[12] & 0xf0U) == 0xe0U;
        const bool broadcast = address[12] == 0xff && address[13] == 0xff && address[14] == 0xff && address[15] == 0xff;
        return !multicast && !broadcast;
    }
    return address[0] != 0xff;
}

// ADDRESS:PORT, an IPv6 address in brackets.
option_problem read_listen_address(std::string_view argument, listen_address& read) {
    const std::string_view value = rest_after(argument, listen_option.size());
    std::string_view address = first_part(value, position_of(value, ':'));
    std::string_view after = rest_after(value, address.size());
    read.ipv6 = begins_with(value, "[");
    if (read.ipv6) {
        const std::size_t closing = position_of(value, ']');
        // In [::1]:80 the closing bracket is at 4, so the address is the 3 characters after the
        // opening one.
        address = first_part(rest_after(value, 1), closing - 1);
        after = rest_after(value, closing + 1);
    }
    const std::string_view port_text = rest_after(after, 1);
    // Comes before the port checks so that an unbracketed ::1:80, cut at its first colon, is told
    // as a bad address and not a bad port.
    if (!read.ipv6 && position_of(port_text, ':') < port_text.size()) {
        return {"not a numeric address (an IPv4 address, or an IPv6 one in brackets)", argument};
    }
    if (after.empty() || after[0] != ':') {
        return {"no port (--listen=ADDRESS:PORT, an IPv6 address in brackets)", argument};
    }
    std::uint64_t port = 0;
    if (!read_decimal(port_text, 65535, port) || port == 0) {
        return {"not a port from 1 to 65535", argument};
    }
    bool written_as_ipv6 = false;
    for (const char character : address) {
        written_as_ipv6 = written_as_ipv6 || character == ':';
    }
    if (written_as_ipv6 != read.ipv6 || !read_address(address, read.address)) {
        return {"not a numeric address (an IPv4 address, or an IPv6 one in brackets)", argument};
    }
    if (!reachable(read.address)) {
        return {"not an address clients can connect to (multicast or broadcast)", argument};
    }
    read.argument = argument;
    read.port = static_cast<std::uint16_t>(port);
    return {};
}

}  // namespace

option_problem read_serving_options(std::span<char* const> arguments, serving_options& options) {
    for (const char* const argument : arguments) {
        const std::string_view text = text_of(argument);
        // Without this, a bare --listen would be told as an unknown argument.
        if (names_option_alone(text, listen_option) || names_option_alone(text, proxy_option)) {
            return {"an option's value follows its '=', as in --listen=ADDRESS:PORT", text};
        }
        if (begins_with(text, listen_option)) {
            // Must precede the read below, which indexes the array by this count.
            if (options.listen_count == max_listen_addresses) {
                return {"at most 8 --listen addresses", text};
            }
            // A failed read can leave the slot partly written, but it stays uncounted.
            if (const option_problem problem = read_listen_address(text, options.listen[options.listen_count]);
                !problem.problem.empty()) {
                return problem;
            }
            ++options.listen_count;
            continue;
        }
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
    // Slots past the count are never consulted, so without networks no address is trusted.
    for (std::size_t which = 0; which < options.trusted_count; ++which) {
        if (within(options.trusted[which], address)) {
            return true;
        }
    }
    return false;
}
