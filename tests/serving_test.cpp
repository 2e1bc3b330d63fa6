// Pennonry served over TCP the way its systemd units serve it: inetd style,
// one process per connection with the socket as standard input and output,
// here through systemd-socket-activate on a free loopback port.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <latch>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "built_program.hpp"
#include "child_process.hpp"
#include "expected_output.hpp"

namespace {

using namespace std::chrono_literals;

constexpr int clients_at_once = 200;

std::uint16_t free_loopback_port() {
    const descriptor probe(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(probe.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        throw std::runtime_error("bind failed");
    }
    socklen_t length = sizeof address;
    getsockname(probe.get(), reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

// A connection to the port, tried for a while in case the listener is not up yet.
descriptor connect_to(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int attempt = 0; attempt < 100; ++attempt) {
        descriptor connection(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (connect(connection.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
            return connection;
        }
        std::this_thread::sleep_for(50ms);
    }
    return {};
}

// The processes whose parent is `parent`, from /proc.
std::vector<pid_t> children_of(pid_t parent) {
    std::vector<pid_t> children;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::ifstream status(entry.path() / "status");
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("PPid:", 0) == 0) {
                if (std::stoi(line.substr(5)) == parent) {
                    children.push_back(std::stoi(name));
                }
                break;
            }
        }
    }
    return children;
}

struct client_outcome {
    std::string sent;
    std::string received;
    std::string_view answer;
};

TEST(serving_over_tcp, many_clients_at_once_each_get_their_answer) {
    if (socket_activate.empty()) {
        GTEST_SKIP() << "systemd-socket-activate is not installed";
    }
    const std::uint16_t port = free_loopback_port();
    const descriptor quiet(open("/dev/null", O_RDWR | O_CLOEXEC));
    const std::string listen = "127.0.0.1:" + std::to_string(port);
    const pid_t activator =
        launch(socket_activate, {.input = quiet.get(),
                                 .output = quiet.get(),
                                 .errors = quiet.get(),
                                 .arguments = {"--accept", "--inetd", "-l", listen, std::string(pennonry_executable)}});
    const auto started = std::chrono::steady_clock::now();

    // A client that leaves at the prompt; it also shows the listener is up.
    {
        const descriptor leaver = connect_to(port);
        ASSERT_GE(leaver.get(), 0) << "nothing listens on " << listen;
        EXPECT_EQ(read_count(leaver.get(), expected::opening.size()), expected::opening);
    }

    const std::vector<std::pair<std::string, std::string_view>> answers = {
        {"1\n", expected::norway},         {"2\n", expected::xorway},    {"3\n", expected::andway},
        {"  +03\n", expected::andway},     {"5738\n", expected::secret}, {"x\n", expected::rebuke},
        {"4294967299\n", expected::rebuke}};
    std::vector<client_outcome> outcomes(clients_at_once);
    std::latch all_at_the_prompt(clients_at_once + 2);
    std::vector<std::thread> clients;
    clients.reserve(clients_at_once + 2);
    for (int index = 0; index < clients_at_once; ++index) {
        clients.emplace_back([&, index] {
            client_outcome& outcome = outcomes[static_cast<std::size_t>(index)];
            const auto& [sent, answer] = answers[static_cast<std::size_t>(index) % answers.size()];
            outcome.sent = sent;
            outcome.answer = answer;
            const descriptor connection = connect_to(port);
            outcome.received = read_count(connection.get(), expected::opening.size());
            all_at_the_prompt.arrive_and_wait();  // every client holds its own process now
            write_all(connection.get(), sent);
            outcome.received += read_to_end(connection.get());
        });
    }
    // A client that sends 64 MiB of digits and then half-closes.
    std::string flood_received;
    clients.emplace_back([&] {
        const descriptor connection = connect_to(port);
        flood_received = read_count(connection.get(), expected::opening.size());
        all_at_the_prompt.arrive_and_wait();
        const std::string digits(std::size_t{1} << 20U, '7');
        for (int mebibyte = 0; mebibyte < 64; ++mebibyte) {
            write_all(connection.get(), digits);
        }
        shutdown(connection.get(), SHUT_WR);
        flood_received += read_to_end(connection.get());
    });
    // A client that half-closes right after its number.
    std::string half_closed_received;
    clients.emplace_back([&] {
        const descriptor connection = connect_to(port);
        half_closed_received = read_count(connection.get(), expected::opening.size());
        all_at_the_prompt.arrive_and_wait();
        write_all(connection.get(), "2");
        shutdown(connection.get(), SHUT_WR);
        half_closed_received += read_to_end(connection.get());
    });
    for (std::thread& client : clients) {
        client.join();
    }
    const auto served = std::chrono::steady_clock::now();

    for (const client_outcome& outcome : outcomes) {
        EXPECT_EQ(outcome.received, expected::session(outcome.answer)) << "sent " << outcome.sent;
    }
    EXPECT_EQ(flood_received, expected::session(expected::rebuke));
    EXPECT_EQ(half_closed_received, expected::session(expected::xorway));

    // Every connection's process has ended.
    std::vector<pid_t> left = children_of(activator);
    for (int wait = 0; wait < 100 && !left.empty(); ++wait) {
        std::this_thread::sleep_for(50ms);
        left = children_of(activator);
    }
    EXPECT_TRUE(left.empty()) << left.size() << " processes left behind";
    kill(activator, SIGTERM);
    wait_for(activator);

    std::printf(
        "served %d clients at once beside a flood, a leaver and a half-close in %lld ms\n", clients_at_once,
        static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(served - started).count()));
}

}  // namespace
