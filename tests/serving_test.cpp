// Pennonry serving TCP the way its systemd units run it: standard input a
// listening socket (the inetd "wait" style), each connection answered by a
// process of its own. Here the test makes the listening socket on a free
// loopback port and hands it over itself; clients bound to 127.0.0.N act as
// different hosts.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <latch>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "built_program.hpp"
#include "child_process.hpp"
#include "expected_output.hpp"

namespace {

using namespace std::chrono_literals;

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

// A server started on a listening socket of its own, with standard output
// going nowhere, as the service unit has it, and standard error watched.
class served : public testing::Test {
protected:
    void SetUp() override { listener = listen_on_loopback(port); }

    void start(std::vector<std::pair<int, rlim_t>> limits = {}, bool output_closed = false) {
        errors = make_pipe();
        server = launch(pennonry_executable, {.input = listener.get(),
                                              .output = output_closed ? -1 : nowhere.get(),
                                              .errors = errors.write_end.get(),
                                              .limits = std::move(limits)});
        errors.write_end.reset();
    }

    // Asks the server to stop; it exits 0, leaving no process and saying nothing.
    void stop_and_check() {
        kill(server, SIGTERM);
        const exit_report report = wait_for(server);
        EXPECT_TRUE(exited_with_zero(report)) << "wait status " << report.status;
        EXPECT_EQ(read_to_end(errors.read_end.get()), "");
        server = -1;
    }

    void TearDown() override {
        if (server > 0) {
            stop_and_check();
        }
    }

    // One whole session from `from`: the opening, `input` and then the end of
    // input, and everything the server wrote back.
    [[nodiscard]] std::string session(std::string_view from, std::string_view input) const {
        const descriptor connection = connect_from(from, port);
        return finish_session(connection.get(), input);
    }

    std::uint16_t port = 0;
    descriptor listener;
    descriptor nowhere{open("/dev/null", O_WRONLY | O_CLOEXEC)};
    pipe_ends errors;
    pid_t server = -1;
};

std::string loopback_host(int n) {
    return "127.0.0." + std::to_string(n);
}

struct client_outcome {
    std::string sent;
    std::string received;
    std::string_view answer;
};

TEST_F(served, many_clients_at_once_each_get_their_answer) {
    constexpr int clients_at_once = 200;
    constexpr int clients_per_host = 10;
    start();
    const auto started = std::chrono::steady_clock::now();

    // A client that leaves at the prompt.
    {
        const descriptor leaver = connect_from("", port);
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
            const descriptor connection = connect_from(loopback_host(10 + index / clients_per_host), port);
            outcome.received = read_count(connection.get(), expected::opening.size());
            all_at_the_prompt.arrive_and_wait();  // every client holds its own process now
            write_all(connection.get(), sent);
            outcome.received += read_to_end(connection.get());
        });
    }
    // A client that sends 64 MiB of digits and then half-closes.
    std::string flood_received;
    clients.emplace_back([&] {
        const descriptor connection = connect_from(loopback_host(2), port);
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
        const descriptor connection = connect_from(loopback_host(3), port);
        half_closed_received = read_count(connection.get(), expected::opening.size());
        all_at_the_prompt.arrive_and_wait();
        half_closed_received += finish_session(connection.get(), "2");
    });
    for (std::thread& client : clients) {
        client.join();
    }
    const auto done = std::chrono::steady_clock::now();

    for (const client_outcome& outcome : outcomes) {
        EXPECT_EQ(outcome.received, expected::session(outcome.answer)) << "sent " << outcome.sent;
    }
    EXPECT_EQ(flood_received, expected::session(expected::rebuke));
    EXPECT_EQ(half_closed_received, expected::session(expected::xorway));

    // Every session's process has ended and been reaped: no zombie is left.
    std::vector<pid_t> left = children_of(server);
    for (int wait = 0; wait < 100 && !left.empty(); ++wait) {
        std::this_thread::sleep_for(50ms);
        left = children_of(server);
    }
    EXPECT_TRUE(left.empty()) << left.size() << " processes left behind";
    std::printf("served %d clients at once beside a flood, a leaver and a half-close in %lld ms\n", clients_at_once,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(done - started).count()));
}

TEST_F(served, one_source_holds_at_most_16_sessions_while_another_is_served) {
    start();
    std::vector<descriptor> held;
    held.reserve(40);
    for (int n = 0; n < 40; ++n) {
        held.push_back(connect_from(loopback_host(2), port));
    }
    int prompted = 0;
    int closed = 0;
    for (const descriptor& connection : held) {
        const std::string greeting = read_count(connection.get(), expected::opening.size());
        prompted += greeting == expected::opening ? 1 : 0;
        closed += greeting.empty() ? 1 : 0;
    }
    EXPECT_EQ(prompted, 16);
    EXPECT_EQ(closed, 24);
    EXPECT_EQ(session(loopback_host(3), "1\n"), expected::session(expected::norway));

    held.clear();
    std::this_thread::sleep_for(300ms);  // the held sessions end
    EXPECT_EQ(session(loopback_host(2), "3\n"), expected::session(expected::andway));
}

TEST_F(served, stopping_lets_sessions_finish_and_leaves_the_queue_to_the_next_server) {
    start();
    const descriptor held = connect_from("", port);
    ASSERT_EQ(read_count(held.get(), expected::opening.size()), expected::opening);

    kill(server, SIGTERM);
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(has_ended(server)) << "ended with a session still open";
    // A connection made now waits in the queue: nobody accepts it.
    const descriptor queued = connect_from("", port);
    EXPECT_TRUE(stays_quiet(queued.get(), 300ms));

    write_all(held.get(), "2\n");
    EXPECT_EQ(read_to_end(held.get()), expected::xorway);
    const exit_report report = wait_for(server);
    EXPECT_TRUE(exited_with_zero(report)) << "wait status " << report.status;
    EXPECT_EQ(read_to_end(errors.read_end.get()), "");

    // The next server on the same listening socket answers the queued client.
    start();
    ASSERT_EQ(read_count(queued.get(), expected::opening.size()), expected::opening);
    write_all(queued.get(), "5738\n");
    EXPECT_EQ(read_to_end(queued.get()), expected::secret);
}

TEST_F(served, no_descriptor_to_spare_waits_instead_of_giving_up) {
    // Standard input, output and error and the server's signal descriptor take
    // all four: every accept fails with EMFILE until the limit is raised.
    start({{RLIMIT_NOFILE, 4}});
    const descriptor waiting = connect_from("", port);
    EXPECT_TRUE(stays_quiet(waiting.get(), 500ms));
    EXPECT_FALSE(has_ended(server)) << "gave up for want of a descriptor";

    rlimit more{};
    ASSERT_EQ(prlimit(server, RLIMIT_NOFILE, nullptr, &more), 0) << std::strerror(errno);
    more.rlim_cur = 64;
    ASSERT_EQ(prlimit(server, RLIMIT_NOFILE, &more, nullptr), 0) << std::strerror(errno);
    EXPECT_EQ(read_count(waiting.get(), expected::opening.size()), expected::opening);
    write_all(waiting.get(), "1\n");
    EXPECT_EQ(read_to_end(waiting.get()), expected::norway);
}

TEST_F(served, a_server_without_standard_output_still_answers_on_each_connection) {
    // The server's own descriptors then take the lowest numbers, 1 among them.
    start({}, true);
    EXPECT_EQ(session(loopback_host(2), "2\n"), expected::session(expected::xorway));
    EXPECT_EQ(session(loopback_host(2), "x\n"), expected::session(expected::rebuke));
}

// ---------------------------------------------------------------------------
// Sockets that are not listening: one connection is one ordinary session.

TEST(one_socket, a_connected_socket_is_a_single_session) {
    std::uint16_t port = 0;
    const descriptor listener = listen_on_loopback(port);
    const descriptor client = connect_from("", port);
    descriptor connection(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    pipe_ends errors = make_pipe();
    const pid_t child = launch(
        pennonry_executable, {.input = connection.get(), .output = connection.get(), .errors = errors.write_end.get()});
    connection.reset();
    errors.write_end.reset();
    write_all(client.get(), "3\n");
    EXPECT_EQ(read_to_end(client.get()), expected::session(expected::andway));
    EXPECT_TRUE(exited_with_zero(wait_for(child)));
    EXPECT_EQ(read_to_end(errors.read_end.get()), "");
}

TEST(one_socket, an_unconnected_socket_is_input_that_ends_at_once) {
    const descriptor unconnected(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    pipe_ends output = make_pipe();
    const pid_t child = launch(pennonry_executable, {.input = unconnected.get(), .output = output.write_end.get()});
    output.write_end.reset();
    EXPECT_EQ(read_to_end(output.read_end.get()), expected::session(expected::rebuke));
    EXPECT_TRUE(exited_with_zero(wait_for(child)));
}

}  // namespace
