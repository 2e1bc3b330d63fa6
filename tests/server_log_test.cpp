// The server's log: a line for each decision, bounded through floods,
// with its priority only where standard error is the journal, and never a
// reason for the server to wait or stop, whatever standard error is.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "server_fixture.hpp"

namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

TEST_F(served, log_lines_stay_bounded_through_a_flood_and_count_what_they_stand_for) {
    start();
    std::vector<descriptor> held = greeted(loopback_host(2), 16);
    constexpr int refused = 300;
    for (int n = 0; n < refused; ++n) {
        const descriptor connection = connect_from(loopback_host(2), port);
        EXPECT_TRUE(closed_at_once(connection)) << n;
    }
    std::this_thread::sleep_for(1200ms);  // the count held back is written
    held.clear();
    const std::string log = stop_and_check();
    const std::vector<std::string> lines = lines_with(log, "per-source limit");
    const std::vector<std::string> first = lines_with(log, "closed a connection from 127.0.0.2 at once");
    ASSERT_EQ(first.size(), 1U) << log;
    EXPECT_LE(lines.size(), 3U) << log;
    int counted = 1;
    static const std::regex held_back(R"((\d+) more connections closed at the per-source limit)");
    for (const std::string& line : lines) {
        std::smatch match;
        if (std::regex_search(line, match, held_back)) {
            counted += std::stoi(match[1]);
        }
    }
    EXPECT_EQ(counted, refused) << log;
}

TEST(server_log, lines_carry_their_priority_only_where_standard_error_is_the_journal) {
    std::uint16_t port = 0;
    const descriptor listener = listen_on_loopback(port);
    for (const std::string_view journal : {"none", "another file", "standard error"}) {
        SCOPED_TRACE(journal);
        pipe_ends errors = make_pipe();
        std::vector<std::string> environment = this_environment();
        if (journal == "another file") {
            environment.emplace_back("JOURNAL_STREAM=1:1");
        } else if (journal == "standard error") {
            environment = as_the_journal(errors.write_end.get(), environment);
        }
        const pid_t server =
            launch(pennonryd_executable,
                   {.input = listener.get(), .errors = errors.write_end.get(), .environment = environment});
        errors.write_end.reset();
        const std::string first_line = read_count(errors.read_end.get(), 1);  // serving by now
        kill(server, SIGTERM);
        EXPECT_TRUE(exited_with_zero(wait_for(server)));
        const std::string log = first_line + read_to_end(errors.read_end.get());
        EXPECT_FALSE(log.empty());
        expect_well_formed_log(log, journal == "standard error");
    }
}

// Fills a pipe to the brim without waiting, and leaves it as it was.
void fill_pipe(int write_end) {
    const int flags = fcntl(write_end, F_GETFL);
    fcntl(write_end, F_SETFL, flags | O_NONBLOCK);
    const std::string block(4096, '#');
    while (write(write_end, block.data(), block.size()) > 0) {
    }
    while (write(write_end, "#", 1) == 1) {
    }
    fcntl(write_end, F_SETFL, flags);
}

// Standard error a full pipe that nobody reads, which the server cannot
// make its own, and log-worthy events one after another: every client is
// answered, and a stop request ends the server within seconds.
void expect_served_beside_a_full_log(child_setup setup) {
    std::uint16_t port = 0;
    const descriptor listener = listen_on_loopback(port);
    pipe_ends errors = make_pipe();
    fill_pipe(errors.write_end.get());
    setup.input = listener.get();
    setup.errors = errors.write_end.get();
    const pid_t server = launch(pennonryd_executable, setup);
    errors.write_end.reset();
    const reaped_server reaper = reaping(server);

    // A source at its limit connecting again and again, each refusal a line
    // to log, while clients from elsewhere are served.
    std::vector<descriptor> held;
    for (int n = 0; n < 16; ++n) {
        held.push_back(connect_from(loopback_host(2), port));
        ASSERT_EQ(read_count(held.back().get(), expected::opening.size(), 2000ms), expected::opening)
            << "session " << n << " never greeted";
    }
    for (int round = 0; round < 30; ++round) {
        const descriptor refused = connect_from(loopback_host(2), port);
        EXPECT_TRUE(closed_at_once(refused)) << "round " << round;
        const descriptor other = connect_from(loopback_host(3 + round % 5), port);
        write_all(other.get(), "1\n");
        shutdown(other.get(), SHUT_WR);
        EXPECT_EQ(read_until_closed(other.get(), 2000ms).received, expected::session(expected::norway))
            << "round " << round;
    }
    // Asked to stop, it lets the held sessions end, then exits.
    kill(server, SIGTERM);
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(has_ended(server)) << "ended with sessions open";
    held.clear();
    const auto asked = steady::now();
    while (!has_ended(server) && steady::now() - asked < 5s) {
        std::this_thread::sleep_for(20ms);
    }
    const bool ended = has_ended(server);
    if (!ended) {
        kill(server, SIGKILL);
    }
    EXPECT_TRUE(ended) << "still running 5 s after a stop request, its sessions gone";
    siginfo_t exit{};
    EXPECT_EQ(waitid(P_PID, static_cast<id_t>(server), &exit, WEXITED | WNOWAIT), 0);
    EXPECT_TRUE(exit.si_code == CLD_EXITED && exit.si_status == 0)
        << "code " << exit.si_code << ", status " << exit.si_status;
}

TEST(a_log_nobody_reads, never_stops_the_server_when_it_cannot_reopen_the_pipe) {
    if (!may_run_as_nobody()) {
        GTEST_SKIP() << "running the server as another user than the pipe's maker takes root, with that user mapped";
    }
    // Pipes are their maker's: another user's /proc/self/fd/2 is refused.
    expect_served_beside_a_full_log({.user = std::pair<uid_t, gid_t>{65534, 65534}});
}

TEST(a_log_nobody_reads, never_stops_the_server_under_a_soft_descriptor_limit_of_4) {
    expect_served_beside_a_full_log({.limits = {{RLIMIT_NOFILE, 4}}});
}

// A log file at, or just short of, the file-size limit (ulimit -f): each
// line is written whole or not at all, and the server serves on.
TEST(a_log_nobody_reads, never_stops_the_server_at_the_file_size_limit) {
    constexpr rlim_t size_limit = 4096;
    for (const std::size_t room : {std::size_t{0}, std::size_t{30}}) {
        SCOPED_TRACE(std::to_string(room) + " bytes short of the limit");
        std::uint16_t port = 0;
        const descriptor listener = listen_on_loopback(port);
        const std::string path =
            (std::filesystem::temp_directory_path() / ("pennonry-log-" + std::to_string(getpid()))).string();
        const descriptor log(open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600));
        std::filesystem::remove(path);
        const std::string before(size_limit - room, '#');
        ASSERT_TRUE(write_all(log.get(), before));
        const pid_t server =
            launch(pennonryd_executable,
                   {.input = listener.get(), .errors = log.get(), .limits = {{RLIMIT_FSIZE, size_limit}}});
        const reaped_server reaper = reaping(server);
        // 40 from one source: 24 lines to log, each a write past the limit.
        std::vector<descriptor> held = made(40, [port](int) { return connect_from(loopback_host(2), port); });
        int greeted = 0;
        for (const descriptor& connection : held) {
            greeted += read_count(connection.get(), expected::opening.size(), 2000ms) == expected::opening ? 1 : 0;
        }
        EXPECT_EQ(greeted, 16);
        for (int client = 0; client < 10; ++client) {
            const descriptor connection = connect_from(loopback_host(3 + client), port);
            EXPECT_EQ(finish_session(connection.get(), "1\n"), expected::session(expected::norway)) << client;
        }
        held.clear();
        kill(server, SIGTERM);
        siginfo_t exit{};
        EXPECT_EQ(waitid(P_PID, static_cast<id_t>(server), &exit, WEXITED | WNOWAIT), 0);
        EXPECT_TRUE(exit.si_code == CLD_EXITED && exit.si_status == 0)
            << "code " << exit.si_code << ", status " << exit.si_status;
        std::string written(size_limit + 1, '\0');
        written.resize(static_cast<std::size_t>(std::max(pread(log.get(), written.data(), written.size(), 0), 0L)));
        EXPECT_LE(written.size(), size_limit);
        EXPECT_EQ(written.substr(0, before.size()), before);
        const std::string lines = written.substr(std::min(before.size(), written.size()));
        EXPECT_TRUE(lines.empty() || lines.back() == '\n') << "a line cut short: " << lines;
        expect_well_formed_log(lines, false);
    }
}

}  // namespace
