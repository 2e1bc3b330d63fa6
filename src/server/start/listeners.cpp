#include "listeners.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>

namespace {

// systemd's protocol hands its sockets over from this descriptor on.
constexpr int first_handed_over = 3;

// As many connections as the kernel lets wait for an accept (its somaxconn).
constexpr int backlog = 4096;

bool listens_for_connections(int descriptor) {
    int accepting = 0;
    socklen_t length = sizeof accepting;
    if (getsockopt(descriptor, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &length) != 0 || accepting == 0) {
        return false;
    }
    int type = 0;
    length = sizeof type;
    return getsockopt(descriptor, SOL_SOCKET, SO_TYPE, &type, &length) == 0 && type == SOCK_STREAM;
}

bool is_local(int descriptor) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    return getsockname(descriptor, reinterpret_cast<sockaddr*>(&address), &length) == 0 && address.ss_family == AF_UNIX;
}

// A decimal environment variable; none when unset or not a number.
std::optional<unsigned long> number_in(const char* name) {
    const char* const text = std::getenv(name);
    const std::string_view value = text == nullptr ? std::string_view() : text;
    unsigned long number = 0;
    const auto [end, failure] = std::from_chars(value.data(), value.data() + value.size(), number);
    if (value.empty() || failure != std::errc() || end != value.data() + value.size()) {
        return std::nullopt;
    }
    return number;
}

// What the clients of a socket handed over speak: the protocol it is named
// after (FileDescriptorName=web, =metrics), else the dialogue itself.
protocol named(std::string_view name) {
    for (std::size_t which = 0; which < protocols; ++which) {
        if (name == label_of(static_cast<protocol>(which))) {
            return static_cast<protocol>(which);
        }
    }
    return protocol::dialogue;
}

// The sockets systemd's protocol hands to this very process: LISTEN_PID
// names it (the variables may have been inherited, not meant for it).
start_problem gather_handed_over(listener_set& found) {
    if (number_in("LISTEN_PID") != static_cast<unsigned long>(getpid())) {
        return {};
    }
    const char* const count_text = std::getenv("LISTEN_FDS");
    const std::optional<unsigned long> count = number_in("LISTEN_FDS");
    if (!count) {
        return problem("LISTEN_FDS is not a count of sockets: %s", count_text == nullptr ? "" : count_text);
    }
    if (*count > max_handed_over) {
        return problem("more sockets handed over than the %zu it serves; LISTEN_FDS: %s", max_handed_over, count_text);
    }
    // The names, colon-separated in the order of the descriptors.
    const char* const names_text = std::getenv("LISTEN_FDNAMES");
    std::string_view names = names_text == nullptr ? std::string_view() : names_text;
    for (int descriptor = first_handed_over; descriptor < first_handed_over + static_cast<int>(*count); ++descriptor) {
        if (!listens_for_connections(descriptor)) {
            return problem("a descriptor LISTEN_FDS hands over is not a listening stream socket; LISTEN_FDS: %s",
                           count_text);
        }
        const std::size_t colon = std::min(names.find(':'), names.size());
        const std::string_view name = names.substr(0, colon);
        const protocol speaks = named(name);
        names.remove_prefix(std::min(colon + 1, names.size()));
        fcntl(descriptor, F_SETFD, FD_CLOEXEC);
        found.all[found.count++] = {descriptor, speaks, false, false, is_local(descriptor)};
    }
    return {};
}

// A listening socket on `where`; -1 with errno set when there can be none.
// [::] takes IPv4 clients as well, and where the system has no IPv6 at all
// it becomes 0.0.0.0, as `ipv4_instead` then tells.
int open_listener(const listen_address& where, bool& ipv4_instead) {
    const bool any_address = where.ipv6 && where.address == ip_address{};
    int descriptor = socket(where.ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ipv4_instead = descriptor < 0 && errno == EAFNOSUPPORT && any_address;
    if (ipv4_instead) {
        descriptor = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    }
    if (descriptor < 0) {
        return -1;
    }
    const int on = 1;
    setsockopt(descriptor, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    int bound = 0;
    if (where.ipv6 && !ipv4_instead) {
        const int only_ipv6 = any_address ? 0 : 1;
        setsockopt(descriptor, IPPROTO_IPV6, IPV6_V6ONLY, &only_ipv6, sizeof only_ipv6);
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_port = htons(where.port);
        std::memcpy(&address.sin6_addr, where.address.data(), sizeof address.sin6_addr);
        bound = bind(descriptor, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    } else {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(where.port);
        std::memcpy(&address.sin_addr, &where.address[12], sizeof address.sin_addr);
        bound = bind(descriptor, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    }
    if (bound != 0 || listen(descriptor, backlog) != 0) {
        const int failure = errno;
        close(descriptor);
        errno = failure;
        return -1;
    }
    return descriptor;
}

}  // namespace

start_problem gather_listeners(const serving_options& options, listener_set& found) {
    if (listens_for_connections(STDIN_FILENO)) {
        found.all[found.count++] = {STDIN_FILENO, protocol::dialogue, false, false, is_local(STDIN_FILENO)};
    }
    if (start_problem wrong = gather_handed_over(found)) {
        return wrong;
    }
    for (std::size_t which = 0; which < options.listen_count; ++which) {
        const listen_address& where = options.listen[which];
        bool ipv4_instead = false;
        const int descriptor = open_listener(where, ipv4_instead);
        if (descriptor < 0) {
            return problem("cannot listen there (%s, %s): %.*s", strerrorname_np(errno), strerrordesc_np(errno),
                           static_cast<int>(where.argument.size()), where.argument.data());
        }
        found.all[found.count++] = {descriptor, where.speaks, true, ipv4_instead, false};
    }
    // Scrapes alone are no service: a player's listener must be there.
    const auto for_players = [](const listener& one) { return one.speaks != protocol::metrics; };
    if (std::none_of(found.all.begin(), found.all.begin() + static_cast<long>(found.count), for_players)) {
        return problem(
            "no listening socket to serve: none on standard input, none handed over (LISTEN_FDS) "
            "and no --listen or --web");
    }
    for (std::size_t which = 0; which < found.count; ++which) {
        const listener& one = found.all[which];
        fcntl(one.descriptor, F_SETFL, fcntl(one.descriptor, F_GETFL) | O_NONBLOCK);
        if (one.local && for_players(one) && options.trusted_count > 0) {
            return problem("--proxy-from needs a TCP listening socket, not a UNIX-domain one");
        }
    }
    return {};
}

void stop_listening_on(listener& one) {
    close(one.descriptor);
    one.descriptor = -1;
}
