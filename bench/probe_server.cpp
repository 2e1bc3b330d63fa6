// The ceiling of this machine for short sessions: a minimal server that
// accepts, writes the opening, reads once, writes the answer and closes, one
// connection after another. It keeps no limits and no deadlines; it only
// shows how fast the kernel lets a server go, and that the client measuring
// it is not the bottleneck.
//
// Closing at once, it resets a client that sent more after its number, which
// can destroy the answer on its way; with --clean-close it ends as a careful
// server does: it shuts its sending side, reads to the client's end and only
// then closes.
//
// Behind a balancer (--skip-proxy-v2) it skips a PROXY version 2 header by
// its length first, and checks nothing in it.
//
// usage: probe_server PORT [--skip-proxy-v2 | --clean-close]

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "expected_output.hpp"

namespace {

std::string_view answer_to(long number) {
    switch (number) {
    case 1:
        return expected::norway;
    case 2:
        return expected::xorway;
    case 3:
        return expected::andway;
    case 5738:
        return expected::secret;
    default:
        return expected::rebuke;
    }
}

void send_all(int connection, std::string_view text) {
    while (!text.empty()) {
        const ssize_t sent = send(connection, text.data(), text.size(), MSG_NOSIGNAL);
        if (sent <= 0) {
            return;
        }
        text.remove_prefix(static_cast<std::size_t>(sent));
    }
}

// Reads exactly `length` bytes into `room`; false if the connection ends.
bool read_exactly(int connection, char* room, std::size_t length) {
    while (length > 0) {
        const ssize_t got = read(connection, room, length);
        if (got <= 0) {
            return false;
        }
        room += got;
        length -= static_cast<std::size_t>(got);
    }
    return true;
}

bool skip_proxy_header(int connection) {
    char fixed[16];
    if (!read_exactly(connection, fixed, sizeof fixed)) {
        return false;
    }
    std::size_t length =
        (static_cast<std::size_t>(static_cast<unsigned char>(fixed[14])) << 8U) | static_cast<unsigned char>(fixed[15]);
    char rest[4096];
    while (length > 0) {
        const std::size_t part = length < sizeof rest ? length : sizeof rest;
        if (!read_exactly(connection, rest, part)) {
            return false;
        }
        length -= part;
    }
    return true;
}

// Shuts the sending side and reads what the client still sends, to its end.
void close_cleanly(int connection) {
    shutdown(connection, SHUT_WR);
    char dropped[4096];
    while (read(connection, dropped, sizeof dropped) > 0) {
    }
}

}  // namespace

int main(int argc, char** argv) {
    const std::string_view option = argc == 3 ? argv[2] : "";
    const bool behind_balancer = option == "--skip-proxy-v2";
    const bool clean_close = option == "--clean-close";
    if (argc != 2 && !behind_balancer && !clean_close) {
        static_cast<void>(std::fputs("usage: probe_server PORT [--skip-proxy-v2 | --clean-close]\n", stderr));
        return 2;
    }
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    const int reuse = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(std::strtol(argv[1], nullptr, 10)));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener, 4096) != 0) {
        std::perror("probe_server");
        return 1;
    }
    for (;;) {
        const int connection = accept(listener, nullptr, nullptr);
        if (connection < 0) {
            continue;
        }
        if (behind_balancer && !skip_proxy_header(connection)) {
            close(connection);
            continue;
        }
        send_all(connection, expected::opening);
        char input[4096];
        const ssize_t got = read(connection, input, sizeof input - 1);
        input[got > 0 ? got : 0] = '\0';
        send_all(connection, answer_to(got > 0 ? std::strtol(input, nullptr, 10) : 0));
        if (clean_close) {
            close_cleanly(connection);
        }
        close(connection);
    }
}
