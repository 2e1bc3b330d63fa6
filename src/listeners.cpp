/*
 * Decides whether the process is to serve, collects its listening sockets, and tells why when that
 * cannot be done. asks_to_serve only probes; gather_listeners then fills one set in a fixed order:
 * standard input, the descriptors from 3 on, then the sockets opened here. It stops at the first
 * problem and returns it, for refuse_to_serve to print. The reason a socket could not be opened
 * travels in errno from open_listener to its caller.
 */
#include "listeners.hpp"

#include <netinet/in.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "system_calls.hpp"
#include "text.hpp"

namespace {

// systemd's protocol hands its sockets over from this descriptor on.
constexpr int first_handed_over = 3;

// As many connections as the kernel lets wait for an accept (its somaxconn).
constexpr int backlog = 4096;

constexpr std::string_view listen_option = "--listen=";
constexpr std::string_view listen_alone = "--listen";

// Whether systemd's protocol hands sockets to this very process: LISTEN_PID
// names it (the variables may have been inherited, not meant for it).
bool handed_to_this_process(char** environment) {
    std::uint64_t process = 0;
    return read_decimal(variable(environment, "LISTEN_PID"), ~std::uint64_t{0}, process) &&
           process == static_cast<std::uint64_t>(kernel::process_id());
}

// Swaps the two bytes, which gives network order on a little-endian machine: 8080 is 0x1F90 and
// becomes 0x901F. The cast drops what the left shift moved above 16 bits.
std::uint16_t network_order(std::uint16_t port) {
    return static_cast<std::uint16_t>((port >> 8U) | (port << 8U));
}

// A listening socket on `where`; -1 with errno set when there can be none.
// [::] takes IPv4 clients as well, and where the system has no IPv6 at all
// it becomes 0.0.0.0, as `ipv4_instead` then tells.
long open_listener(const listen_address& where, bool& ipv4_instead) {
    const bool any_address = where.ipv6 && same_address(where.address, ip_address{});
    long socket = kernel::open_socket(where.ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC);
    // errno is looked at only after a failure, since it means nothing otherwise. Only the wildcard
    // falls back: a particular IPv6 address has no IPv4 counterpart to listen on.
    ipv4_instead = socket < 0 && errno == EAFNOSUPPORT && any_address;
    if (ipv4_instead) {
        socket = kernel::open_socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC);
    }
    if (socket < 0) {
        return -1;
    }
    const int descriptor = static_cast<int>(socket);
    // Set before bind, where it takes effect: it lets a restarted server bind its port while
    // connections of the previous run are still in TIME_WAIT.
    kernel::set_socket_option(descriptor, SOL_SOCKET, SO_REUSEADDR, 1);
    long bound = 0;
    if (where.ipv6 && !ipv4_instead) {
        // Stated either way, before bind, so that the result does not hang on the system's default
        // for IPv6 sockets.
        kernel::set_socket_option(descriptor, IPPROTO_IPV6, IPV6_V6ONLY, any_address ? 0 : 1);
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_port = network_order(where.port);
        std::memcpy(&address.sin6_addr, where.address.data(), sizeof address.sin6_addr);
        bound = kernel::bind(descriptor, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    } else {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = network_order(where.port);
        // The last four bytes of the mapped form are the IPv4 address. When [::] has fallen back
        // they are zero, which is 0.0.0.0.
        std::memcpy(&address.sin_addr, where.address.data() + 12, sizeof address.sin_addr);
        bound = kernel::bind(descriptor, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    }
    if (bound != 0 || kernel::listen(descriptor, backlog) != 0) {
        // Closing may overwrite errno, and the caller still needs the reason bind or listen
        // failed.
        const int failure = errno;
        kernel::close(descriptor);
        errno = failure;
        return -1;
    }
    return descriptor;
}

std::string_view why_not_listening(int error_number) {
    switch (error_number) {
    case EADDRINUSE:
        return "address already in use";
    case EACCES:
        return "not allowed to listen on that port";
    case EADDRNOTAVAIL:
        return "no such address on this machine";
    case EAFNOSUPPORT:
        return "no IPv6 on this system";
    default:
        return "cannot listen there";
    }
}

// Whether `descriptor` is a UNIX-domain socket.
bool is_local(int descriptor) {
    // Starting zeroed means AF_UNSPEC, so a call that fills nothing in leaves the descriptor
    // counted as not local.
    sockaddr_storage address{};
    unsigned length = sizeof address;
    kernel::socket_name(descriptor, reinterpret_cast<sockaddr*>(&address), &length);
    return address.ss_family == AF_UNIX;
}

}  // namespace

bool listens_for_connections(int descriptor) {
    int accepting = 0;
    unsigned length = sizeof accepting;
    // A closed descriptor, or one that is not a socket, makes the call itself fail, so any
    // descriptor number may be probed.
    if (kernel::socket_option(descriptor, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &length) != 0 || accepting == 0) {
        return false;
    }
    int type = 0;
    length = sizeof type;
    // Listening alone is not enough: a SOCK_SEQPACKET socket can listen too, and is turned down
    // here.
    return kernel::socket_option(descriptor, SOL_SOCKET, SO_TYPE, &type, &length) == 0 && type == SOCK_STREAM;
}

bool asks_to_serve(std::span<char* const> arguments, char** environment) {
    if (listens_for_connections(STDIN_FILENO)) {
        return true;
    }
    if (listens_for_connections(first_handed_over) && handed_to_this_process(environment)) {
        return true;
    }
    // "--listen VALUE" is a mistake to tell, not a console run.
    return std::ranges::any_of(arguments, [](const char* argument) {
        const std::string_view text = text_of(argument);
        // The bare word must match in full, so "--listening" does not count.
        return begins_with(text, listen_option) ||
               (text.size() == listen_alone.size() && begins_with(text, listen_alone));
    });
}

option_problem gather_listeners(const serving_options& options, char** environment, listener_set& found) {
    if (listens_for_connections(STDIN_FILENO)) {
        found.all[found.count++] = {STDIN_FILENO, false, false, is_local(STDIN_FILENO)};
    }
    // Stays 0 when LISTEN_PID names another process, and the loop over descriptors then does
    // nothing.
    std::uint64_t handed_over = 0;
    if (handed_to_this_process(environment)) {
        const std::string_view count = variable(environment, "LISTEN_FDS");
        if (!read_decimal(count, ~std::uint64_t{0}, handed_over)) {
            return {"LISTEN_FDS is not a count of sockets", count};
        }
        // Checked before the loop: it keeps `count` within the room max_listeners sets aside, and
        // the cast to int below in range.
        if (handed_over > max_handed_over) {
            return {"more sockets handed over than the 64 it serves; LISTEN_FDS", count};
        }
    }
    // With LISTEN_FDS at 2, this visits descriptors 3 and 4.
    for (int descriptor = first_handed_over; descriptor < first_handed_over + static_cast<int>(handed_over);
         ++descriptor) {
        if (!listens_for_connections(descriptor)) {
            return {"a descriptor LISTEN_FDS hands over is not a listening stream socket; LISTEN_FDS",
                    variable(environment, "LISTEN_FDS")};
        }
        // Keeps the socket from leaking into any program executed later; the sockets opened here
        // get the same from SOCK_CLOEXEC.
        kernel::set_descriptor_flags(descriptor, FD_CLOEXEC);
        found.all[found.count++] = {descriptor, false, false, is_local(descriptor)};
    }
    for (std::size_t which = 0; which < options.listen_count; ++which) {
        bool ipv4_instead = false;
        const long descriptor = open_listener(options.listen[which], ipv4_instead);
        if (descriptor < 0) {
            return {why_not_listening(errno), options.listen[which].argument};
        }
        found.all[found.count++] = {static_cast<int>(descriptor), true, ipv4_instead, false};
    }
    const auto local = [](const listener& one) { return one.local; };
    // Comes last because it has to see each socket gathered. The search ends at `count`, as the
    // entries after it are only zeroed.
    if (options.trusted_count > 0 && std::any_of(found.all.begin(), found.all.begin() + found.count, local)) {
        return {"--proxy-from needs a TCP listening socket, not a UNIX-domain one", {}};
    }
    return {};
}

int refuse_to_serve(const option_problem& problem) {
    // With an empty argument the ": " piece gets length 0, so the line ends right after the
    // problem. The casts are there because iovec holds non-const pointers, though writing only
    // reads through them.
    std::array<iovec, 5> pieces = {{{const_cast<char*>("pennonry: "), 10},
                                    {const_cast<char*>(problem.problem.data()), problem.problem.size()},
                                    {const_cast<char*>(": "), problem.argument.empty() ? 0U : 2U},
                                    {const_cast<char*>(problem.argument.data()), problem.argument.size()},
                                    {const_cast<char*>("\n"), 1}}};
    kernel::write_pieces(STDERR_FILENO, pieces);
    return 2;
}
