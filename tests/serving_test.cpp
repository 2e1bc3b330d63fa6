// Serving: every client holds the whole dialogue with one process, byte for
// byte as at a terminal, whatever it sends after its number and whatever
// the descriptor limit does.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "exchanges.hpp"
#include "server_fixture.hpp"

namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

TEST_F(served, a_server_without_standard_output_still_answers_on_each_connection) {
    // /dev/null takes descriptor 1 before the server opens anything, so no
    // connection can land there.
    start({}, true);
    EXPECT_EQ(session(loopback_host(2), "2\n"), expected::session(expected::xorway));
    EXPECT_EQ(session(loopback_host(2), "x\n"), expected::session(expected::rebuke));
}

TEST_F(served, input_after_the_number_does_not_cost_the_answer) {
    start();
    // 256 KiB after the number before reading: the whole answer, then the
    // server's clean end rather than a reset.
    for (int client = 0; client < 10; ++client) {
        const descriptor connection = connect_from(loopback_host(2), port);
        write_all(connection.get(), "1\n" + std::string(std::size_t{256} << 10U, 'z'));
        shutdown(connection.get(), SHUT_WR);
        const until_closed got = read_until_closed(connection.get());
        EXPECT_EQ(got.received, expected::session(expected::norway));
        EXPECT_EQ(got.how, ending::clean) << "client " << client;
    }
    // More than one read takes after the number, and the end, all come
    // while the server held still: the whole answer and a clean end, though
    // the first read finds the number and less than all the rest.
    {
        const int room = 4 << 20;
        ASSERT_EQ(setsockopt(listener.get(), SOL_SOCKET, SO_RCVBUF, &room, sizeof room), 0);
        const descriptor connection = connect_from(loopback_host(2), port);
        ASSERT_EQ(read_count(connection.get(), expected::opening.size()), expected::opening);
        kill(server, SIGSTOP);
        std::thread writer([&connection] {
            write_all(connection.get(), "3\n" + std::string(std::size_t{192} << 10U, 'z'));
            shutdown(connection.get(), SHUT_WR);
        });
        std::this_thread::sleep_for(100ms);
        kill(server, SIGCONT);
        writer.join();
        const until_closed got = read_until_closed(connection.get());
        EXPECT_EQ(got.received, expected::andway);
        EXPECT_EQ(got.how, ending::clean);
    }
    // 4 MiB after the number while reading: the whole answer.
    const descriptor connection = connect_from(loopback_host(3), port);
    std::string received;
    std::thread reader([&] { received = read_until_closed(connection.get()).received; });
    write_all(connection.get(), "2\n");
    const std::string block(std::size_t{64} << 10U, 'z');
    for (int sent = 0; sent < 64 && write_all(connection.get(), block); ++sent) {
    }
    reader.join();
    EXPECT_EQ(received, expected::session(expected::xorway));
}

TEST_F(served, clients_accepted_together_end_cleanly_whatever_they_had_sent) {
    start();
    // What each client sends as it connects, whether it then ends its side
    // before reading, and its answer.
    struct client_kind {
        std::string_view number;
        std::size_t then_kib;
        bool ends_first;
        std::string_view answer;
    };
    constexpr std::array<client_kind, 4> kinds = {{
        {"2\n", 0, true, expected::xorway},
        {"1\n", 512, true, expected::norway},  // more than one read takes: some is still to come
        {"3\n", 0, false, expected::andway},   // ends its side only once it has its answer
        {"5738", 0, true, expected::secret},   // the end of its input ends the number
    }};
    constexpr std::size_t clients = 48;
    // Held still while they connect and send, the server finds them queued
    // together, each with what it has sent.
    kill(server, SIGSTOP);
    std::vector<descriptor> connections;
    for (std::size_t n = 0; n < clients; ++n) {
        connections.push_back(connect_from(loopback_host(2 + static_cast<int>(n / 16)), port));
        ASSERT_GE(connections.back().get(), 0);
        write_all(connections.back().get(), kinds[n % kinds.size()].number);
    }
    std::vector<until_closed> ends(clients);
    std::vector<std::thread> readers;
    for (std::size_t n = 0; n < clients; ++n) {
        readers.emplace_back([&, n] {
            const client_kind& kind = kinds[n % kinds.size()];
            const int connection = connections[n].get();
            write_all(connection, std::string(kind.then_kib << 10U, 'z'));
            std::string first;
            if (kind.ends_first) {
                shutdown(connection, SHUT_WR);
            } else {
                first = read_count(connection, expected::session(kind.answer).size());
                shutdown(connection, SHUT_WR);
            }
            ends[n] = read_until_closed(connection);
            ends[n].received.insert(0, first);
        });
    }
    std::this_thread::sleep_for(100ms);
    kill(server, SIGCONT);
    for (std::thread& reader : readers) {
        reader.join();
    }
    for (std::size_t n = 0; n < clients; ++n) {
        EXPECT_EQ(ends[n].received, expected::session(kinds[n % kinds.size()].answer)) << "client " << n;
        EXPECT_EQ(ends[n].how, ending::clean) << "client " << n;
    }
}

TEST_F(served, descriptors_taken_away_never_make_it_spin_or_stall) {
    start({.hard_limits = {{RLIMIT_NOFILE, 38}}});
    // 20 sessions, the oldest on the highest descriptors: 10 are held first,
    // 10 more after them, and then the first 10 end.
    std::vector<descriptor> early;
    std::vector<descriptor> held;
    for (int source = 0; source < 20; ++source) {
        std::vector<descriptor> one = greeted(loopback_host(10 + source), 1);
        (source < 10 ? early : held).push_back(std::move(one.front()));
    }
    early.clear();
    std::this_thread::sleep_for(200ms);
    for (int source = 0; source < 10; ++source) {
        std::vector<descriptor> one = greeted(loopback_host(30 + source), 1);
        held.push_back(std::move(one.front()));
    }
    // Then the limit drops under the descriptors held: accepting fails with
    // EMFILE however much room the table makes.
    rlimit fewer{16, 16};
    ASSERT_EQ(prlimit(server, RLIMIT_NOFILE, &fewer, nullptr), 0) << std::strerror(errno);
    const long cpu_before = cpu_time_ms(server);
    std::vector<descriptor> newcomers;
    newcomers.reserve(20);
    for (int n = 0; n < 20; ++n) {
        newcomers.push_back(connect_from(loopback_host(50), port));
    }
    // Each is greeted or closed at once; none is left waiting in the queue.
    for (const descriptor& connection : newcomers) {
        const std::string greeting = read_count(connection.get(), expected::opening.size(), 2000ms);
        EXPECT_TRUE(greeting == expected::opening || (greeting.empty() && closed_at_once(connection)));
    }
    std::this_thread::sleep_for(1s);
    EXPECT_LT(cpu_time_ms(server) - cpu_before, 300) << "spun while out of descriptors";
    EXPECT_FALSE(has_ended(server));
    newcomers.clear();
    held.clear();
    std::this_thread::sleep_for(200ms);
    // Under the lowered limit, what is left of it still serves.
    EXPECT_EQ(session(loopback_host(60), "1\n"), expected::session(expected::norway));
}

TEST_F(served, a_limit_that_leaves_no_slot_is_read_again_until_it_does) {
    // Standard input, output and error and the server's own descriptors take
    // every one of the 6 allowed: no connection slot is left.
    // (A sanitizer's leak check at exit needs descriptors of its own.)
    std::vector<std::string> environment = this_environment();
    environment.insert(environment.begin(), "ASAN_OPTIONS=detect_leaks=0");
    start({.environment = environment, .hard_limits = {{RLIMIT_NOFILE, 6}}});
    if (slots < 0) {
        kill(server, SIGTERM);
        EXPECT_TRUE(exited_with_zero(wait_for(server)));
        server = -1;
        GTEST_SKIP() << "the launcher left descriptors open: the server cannot open its own within 6";
    }
    EXPECT_EQ(slots, 0) << start_line;
    const descriptor waiting = connect_from("", port);
    EXPECT_TRUE(stays_quiet(waiting.get(), 500ms));
    EXPECT_FALSE(has_ended(server)) << "gave up for want of a descriptor";

    rlimit more{64, 64};
    if (prlimit(server, RLIMIT_NOFILE, &more, nullptr) != 0) {
        const std::string log = stop_and_check();
        EXPECT_FALSE(lines_with(log, "<4>the descriptor limit 6 leaves no connection slot").empty()) << log;
        GTEST_SKIP() << "raising a hard limit takes CAP_SYS_RESOURCE, which this test lacks";
    }
    EXPECT_EQ(read_count(waiting.get(), expected::opening.size()), expected::opening);
    write_all(waiting.get(), "1\n");
    EXPECT_EQ(read_to_end(waiting.get()), expected::norway);
    const std::string log = stop_and_check();
    EXPECT_FALSE(lines_with(log, "<4>the descriptor limit 6 leaves no connection slot").empty()) << log;
}

// Three listeners and the standard streams leave one descriptor of 7: the
// server cannot open its event loop. It waits for the limit to be raised,
// and says so, and a stop request still ends it.
TEST_F(served, a_limit_too_tight_for_its_own_loop_is_told_while_it_waits) {
    std::vector<std::string> environment = this_environment();
    environment.insert(environment.begin(), "ASAN_OPTIONS=detect_leaks=0");
    const descriptor nothing = dev_null();
    start({.input = nothing.get(),
           .arguments = {"--listen=127.0.0.1:" + std::to_string(free_port()),
                         "--web=127.0.0.1:" + std::to_string(free_port()),
                         "--metrics=127.0.0.1:" + std::to_string(free_port())},
           .environment = environment,
           .hard_limits = {{RLIMIT_NOFILE, 7}}});
    EXPECT_NE(start_line.find("<4>cannot open its event loop (EMFILE"), std::string::npos) << start_line;
    EXPECT_FALSE(has_ended(server));
    kill(server, SIGTERM);
    EXPECT_TRUE(exited_with_zero(wait_for(server)));
    server = -1;
}

// With no connection slot left for a player, the server is not ready.
TEST_F(served, it_is_not_ready_while_its_limit_leaves_no_slot_for_a_player) {
    const std::uint16_t metrics_port = free_port();
    std::vector<std::string> environment = this_environment();
    environment.insert(environment.begin(), "ASAN_OPTIONS=detect_leaks=0");
    start({.arguments = {"--metrics=127.0.0.1:" + std::to_string(metrics_port)},
           .environment = environment,
           .hard_limits = {{RLIMIT_NOFILE, 16}}});
    ASSERT_EQ(slots, 0) << start_line;
    const descriptor asking = connect_from(loopback_host(9), metrics_port);
    write_all(asking.get(), "GET /-/ready HTTP/1.0\r\n\r\n");
    const std::string answer = read_to_end(asking.get());
    EXPECT_EQ(answer.substr(0, answer.find("\r\n")), "HTTP/1.1 503 Service Unavailable") << answer;
    EXPECT_NE(answer.find("no connection slot"), std::string::npos) << answer;
}

TEST(unix_domain, a_listening_unix_socket_is_served_and_its_clients_are_one_source) {
    const std::string path =
        (std::filesystem::temp_directory_path() / ("pennonry-test-" + std::to_string(getpid()))).string();
    std::filesystem::remove(path);
    const descriptor listener = listen_on_unix(path);
    pipe_ends errors = make_pipe();
    const pid_t server = launch(pennonryd_executable, {.input = listener.get(), .errors = errors.write_end.get()});
    errors.write_end.reset();

    const descriptor one = connect_to_unix(path);
    EXPECT_EQ(finish_session(one.get(), "2\n"), expected::session(expected::xorway));
    std::vector<descriptor> held;
    int prompted = 0;
    for (int n = 0; n < 16; ++n) {
        held.push_back(connect_to_unix(path));
        prompted += read_count(held.back().get(), expected::opening.size(), 1000ms) == expected::opening ? 1 : 0;
    }
    EXPECT_EQ(prompted, 16);
    const descriptor seventeenth = connect_to_unix(path);
    EXPECT_TRUE(closed_at_once(seventeenth));
    held.clear();

    kill(server, SIGTERM);
    EXPECT_TRUE(exited_with_zero(wait_for(server)));
    const std::string log = read_to_end(errors.read_end.get());
    expect_well_formed_log(log, false);
    EXPECT_EQ(lines_with(log, "closed a connection from local clients at once").size(), 1U) << log;
    std::filesystem::remove(path);
}

// The descriptors open in `process` now, from /proc.
std::vector<int> descriptors_of(pid_t process) {
    std::vector<int> open;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(process) + "/fd")) {
        open.push_back(std::stoi(entry.path().filename().string()));
    }
    std::sort(open.begin(), open.end());
    return open;
}

// The lowest descriptor not open in `process`, where its next connection
// lands.
int lowest_free_in(pid_t process) {
    int free = 0;
    for (const int taken : descriptors_of(process)) {
        free += taken == free ? 1 : 0;
    }
    return free;
}

// The system refuses to watch a connection (its limit on watches reached):
// that connection is closed without its answer, counted and logged, and
// the server serves the others.
TEST_F(served, a_connection_the_system_will_not_watch_is_refused_and_the_others_served) {
    if (target_processor != "x86_64") {
        GTEST_SKIP() << "the filter that refuses the watch is written for x86-64";
    }
    constexpr int unwatchable = 40;
    const std::uint16_t metrics_port = free_port();
    start({.arguments = {"--metrics=127.0.0.1:" + std::to_string(metrics_port)}, .unwatchable = unwatchable});
    const int first_free = lowest_free_in(server);
    ASSERT_LT(first_free, unwatchable);
    // Connections on every descriptor below it.
    std::vector<descriptor> held;
    for (int n = first_free; n < unwatchable; ++n) {
        held.push_back(connect_from(loopback_host(2 + n / 16), port));
        ASSERT_EQ(read_count(held.back().get(), expected::opening.size(), 2s), expected::opening);
    }
    ASSERT_EQ(lowest_free_in(server), unwatchable);
    const descriptor refused = connect_from(loopback_host(30), port);
    const until_closed got = read_until_closed(refused.get(), 2s);
    EXPECT_TRUE(got.how == ending::clean || got.how == ending::reset) << name_of(got.how);
    EXPECT_TRUE(got.received.empty() || got.received == expected::opening) << got.received;
    // One held ends; its descriptor, below, serves the next.
    EXPECT_EQ(finish_session(held.front().get(), "1\n"), expected::norway);
    held.front().reset();
    ASSERT_TRUE(comes_to_pass([&] { return lowest_free_in(server) < unwatchable; }));
    EXPECT_EQ(session(loopback_host(31), "3\n"), expected::session(expected::andway));
    const descriptor scrape = connect_from(loopback_host(9), metrics_port);
    write_all(scrape.get(), "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    const std::string scraped = read_until_closed(scrape.get()).received;
    EXPECT_NE(scraped.find("\npennonry_connections_refused_total{listener=\"dialogue\",reason=\"cannot_watch\"} 1\n"),
              std::string::npos)
        << scraped;
    held.clear();
    const std::string log = stop_and_check();
    EXPECT_EQ(lines_with(log,
                         "<4>closed a connection from 127.0.0.30 at once: the system will not watch it (ENOSPC, "
                         "No space left on device)")
                  .size(),
              1U)
        << log;
}

}  // namespace
