// Pennonry serving the way its systemd units run it: standard input a
// listening socket (the inetd "wait" style), every connection served by the
// one process. Here the test makes the listening socket itself and hands it
// over; clients bound to 127.0.0.N act as different hosts.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <latch>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "built_program.hpp"
#include "child_process.hpp"
#include "exchanges.hpp"
#include "expected_output.hpp"
#include "flood.hpp"

namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

// Each test's connections stay in a network namespace of its own where the
// test may make one: no firewall rule or connection tracking of the
// machine's, and no other test's connections, bend what it sees. Root makes
// one at once; another user first makes a user namespace of its own, in
// which it keeps its own ids (so that it stays no one special to the
// programs it starts) and the right to bring its loopback up.
class network_of_its_own : public testing::Environment {
public:
    void SetUp() override {
        if (unshare(CLONE_NEWNET) != 0 && !own_user_and_network()) {
            return;  // the machine's own network, then
        }
        const descriptor probe(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        ifreq loopback{};
        std::memcpy(loopback.ifr_name, "lo", 3);
        if (ioctl(probe.get(), SIOCGIFFLAGS, &loopback) == 0) {
            loopback.ifr_flags = static_cast<short>(loopback.ifr_flags | IFF_UP);
            ioctl(probe.get(), SIOCSIFFLAGS, &loopback);
        }
    }

private:
    static bool own_user_and_network() {
        const uid_t user = geteuid();
        const gid_t group = getegid();
        if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
            return false;
        }
        const auto write_to = [](const char* path, const std::string& text) { std::ofstream(path) << text; };
        write_to("/proc/self/setgroups", "deny");
        write_to("/proc/self/uid_map", std::to_string(user) + " " + std::to_string(user) + " 1");
        write_to("/proc/self/gid_map", std::to_string(group) + " " + std::to_string(group) + " 1");
        return true;
    }
};
[[maybe_unused]] testing::Environment* const own_network = testing::AddGlobalTestEnvironment(
    new network_of_its_own);  // NOLINT(cppcoreguidelines-owning-memory): gtest owns it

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

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) {
        lines.push_back(line);
    }
    return lines;
}

// Every line the server logs says something, and carries its priority
// where standard error is the journal.
void expect_well_formed_log(const std::string& log, bool journal = true) {
    static const std::regex journal_line("<[0-7]>[a-z0-9][ -~]*");
    static const std::regex plain_line("[a-z0-9][ -~]*");
    EXPECT_TRUE(log.empty() || log.back() == '\n') << log;
    for (const std::string& line : lines_of(log)) {
        EXPECT_TRUE(std::regex_match(line, journal ? journal_line : plain_line)) << "not a log line: " << line;
    }
}

// The lines of `log` that contain `part`.
std::vector<std::string> lines_with(const std::string& log, std::string_view part) {
    std::vector<std::string> found;
    for (const std::string& line : lines_of(log)) {
        if (line.find(part) != std::string::npos) {
            found.push_back(line);
        }
    }
    return found;
}

long cpu_time_ms(pid_t process) {
    std::ifstream stat("/proc/" + std::to_string(process) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    long ticks = 0;
    for (int index = 3; index <= 15 && fields >> field; ++index) {
        if (index == 14 || index == 15) {  // utime, stime
            ticks += std::stol(field);
        }
    }
    return ticks * 1000 / sysconf(_SC_CLK_TCK);
}

// The server closed the connection, with nothing more written: its clean
// end or a reset came, not the time running out.
bool closed_at_once(const descriptor& connection, std::chrono::milliseconds limit = 2000ms) {
    const until_closed got = read_until_closed(connection.get(), limit);
    return (got.how == ending::clean || got.how == ending::reset) && got.received.empty();
}

// The writer closed `fd` without writing a byte.
void expect_nothing_written(int fd) {
    const until_closed got = read_until_closed(fd);
    EXPECT_EQ(got.how, ending::clean);
    EXPECT_EQ(got.received, "");
}

// The server neither wrote to the connection nor closed it.
bool stays_open(const descriptor& connection) {
    return stays_quiet(connection.get(), 0ms);
}

// The environment of a server whose standard error is `errors`, as systemd
// tells a service that its standard error is the journal.
std::vector<std::string> as_the_journal(int errors, std::vector<std::string> environment) {
    struct stat status {};
    fstat(errors, &status);
    environment.push_back("JOURNAL_STREAM=" + std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino));
    return environment;
}

std::vector<std::string> this_environment() {
    std::vector<std::string> environment;
    for (char** variable = environ; *variable != nullptr; ++variable) {
        environment.emplace_back(*variable);
    }
    return environment;
}

// A server started on a listening socket of its own, its standard output and
// error watched: it must write nothing to the first and only log lines to
// the second, which it takes for the journal.
class served : public testing::Test {
protected:
    void SetUp() override { listener = listen_on_loopback(port); }

    void start(child_setup setup = {}, bool output_closed = false) {
        output = make_pipe();
        errors = make_pipe();
        setup.input = setup.input < 0 ? listener.get() : setup.input;
        setup.output = output_closed ? -1 : output.write_end.get();
        setup.errors = errors.write_end.get();
        setup.environment = as_the_journal(errors.write_end.get(), setup.environment.value_or(this_environment()));
        server = launch(pennonry_executable, setup);
        output.write_end.reset();
        errors.write_end.reset();
        // The first line tells the connection slots the descriptor limit left,
        // beside the server's own descriptors and any the launcher left open.
        start_line.clear();
        char byte = 0;
        while (start_line.find('\n') == std::string::npos && !stays_quiet(errors.read_end.get(), 5000ms) &&
               read(errors.read_end.get(), &byte, 1) == 1) {
            start_line += byte;
        }
        static const std::regex slots_told(R"(, (\d+) connection slots)");
        std::smatch match;
        slots = std::regex_search(start_line, match, slots_told) ? std::stoi(match[1]) : -1;
    }

    // Asks the server to stop; it exits 0, leaving no process, having
    // written nothing to standard output. Returns its log.
    std::string stop_and_check() {
        kill(server, SIGTERM);
        const exit_report report = wait_for(server);
        server = -1;
        EXPECT_TRUE(exited_with_zero(report)) << "wait status " << report.status;
        expect_nothing_written(output.read_end.get());
        std::string log = start_line + read_to_end(errors.read_end.get());
        expect_well_formed_log(log);
        EXPECT_EQ(lines_with(log, "<6>serving: descriptor limit ").size(), 1U) << log;
        EXPECT_EQ(lines_with(log, "<6>stopped after serving ").size(), 1U) << log;
        return log;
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

    // One whole session on `on_port` from `from`.
    [[nodiscard]] static std::string session_on(std::uint16_t on_port, std::string_view from, std::string_view input) {
        const descriptor connection = connect_from(from, on_port);
        return finish_session(connection.get(), input);
    }

    // Connections from `from` that have each been greeted.
    [[nodiscard]] std::vector<descriptor> greeted(std::string_view from, int count) const {
        std::vector<descriptor> held;
        for (int n = 0; n < count; ++n) {
            held.push_back(connect_from(from, port));
            EXPECT_EQ(read_count(held.back().get(), expected::opening.size()), expected::opening) << from;
        }
        return held;
    }

    std::uint16_t port = 0;
    descriptor listener;
    pipe_ends output;
    pipe_ends errors;
    pid_t server = -1;
    std::string start_line;
    int slots = -1;
};

std::string loopback_host(int n) {
    return "127.0.0." + std::to_string(n);
}

descriptor dev_null() {
    return descriptor(open("/dev/null", O_RDWR | O_CLOEXEC));
}

// A TCP port free on every address of both families, for a server to listen
// on itself.
std::uint16_t free_port() {
    const descriptor probe(socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int both_families = 0;
    setsockopt(probe.get(), IPPROTO_IPV6, IPV6_V6ONLY, &both_families, sizeof both_families);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    socklen_t length = sizeof address;
    if (bind(probe.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        getsockname(probe.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw std::runtime_error("no free port");
    }
    return ntohs(address.sin6_port);
}

// `count` of something, the nth made by `make(n)`.
template <typename made_by>
auto made(int count, made_by make) {
    std::vector<decltype(make(0))> things;
    things.reserve(static_cast<std::size_t>(count));
    for (int n = 0; n < count; ++n) {
        things.push_back(make(n));
    }
    return things;
}

// Behind a load balancer: --proxy-from=NETWORK.
class proxied : public served {
protected:
    void start_trusting(std::string_view network = "127.0.0.1") {
        start({.arguments = {"--proxy-from=" + std::string(network)}});
    }

    // A connection from the balancer's address, its header sent.
    [[nodiscard]] descriptor from_balancer(const std::string& header) const {
        descriptor connection = connect_from(loopback_host(1), port);
        write_all(connection.get(), header);
        return connection;
    }
};

struct client_outcome {
    std::string sent;
    std::string received;
    std::string_view answer;
    bool clean_end = false;
};

// Tests that load the whole machine run one at a time (see CMakeLists.txt).
class under_load : public served {};

TEST_F(under_load, many_clients_at_once_each_get_their_answer_from_one_process) {
    constexpr int clients_at_once = 200;
    constexpr int clients_per_host = 10;
    start();

    // A client that leaves at the prompt.
    {
        const descriptor leaver = connect_from("", port);
        EXPECT_EQ(read_count(leaver.get(), expected::opening.size()), expected::opening);
    }

    const std::vector<exchange> answers = exchanges_run(exchange_runs::over_socket);
    std::vector<client_outcome> outcomes(clients_at_once);
    std::latch all_at_the_prompt(clients_at_once + 3);
    std::vector<std::thread> clients;
    clients.reserve(clients_at_once + 2);
    for (int index = 0; index < clients_at_once; ++index) {
        clients.emplace_back([&, index] {
            client_outcome& outcome = outcomes[static_cast<std::size_t>(index)];
            const exchange& row = answers[static_cast<std::size_t>(index) % answers.size()];
            const std::string& sent = row.input;
            outcome.sent = sent;
            outcome.answer = row.answer;
            const descriptor connection = connect_from(loopback_host(10 + index / clients_per_host), port);
            outcome.received = read_count(connection.get(), expected::opening.size());
            all_at_the_prompt.arrive_and_wait();
            // Sent in two pieces, a moment apart: the number arrives split.
            const std::size_t half = sent.size() / 2;
            write_all(connection.get(), std::string_view(sent).substr(0, half));
            std::this_thread::sleep_for(20ms);
            write_all(connection.get(), std::string_view(sent).substr(half));
            shutdown(connection.get(), SHUT_WR);
            const until_closed got = read_until_closed(connection.get());
            outcome.received += got.received;
            outcome.clean_end = got.how == ending::clean;
        });
    }
    // A client that sends 64 MiB of digits and then half-closes.
    std::string flood_received;
    bool flood_ended_cleanly = false;
    clients.emplace_back([&] {
        const descriptor connection = connect_from(loopback_host(2), port);
        flood_received = read_count(connection.get(), expected::opening.size());
        all_at_the_prompt.arrive_and_wait();
        const std::string digits(std::size_t{1} << 20U, '7');
        for (int mebibyte = 0; mebibyte < 64; ++mebibyte) {
            write_all(connection.get(), digits);
        }
        shutdown(connection.get(), SHUT_WR);
        const until_closed got = read_until_closed(connection.get());
        flood_received += got.received;
        flood_ended_cleanly = got.how == ending::clean;
    });
    // A client that half-closes right after its number.
    std::string half_closed_received;
    clients.emplace_back([&] {
        const descriptor connection = connect_from(loopback_host(3), port);
        half_closed_received = read_count(connection.get(), expected::opening.size());
        all_at_the_prompt.arrive_and_wait();
        write_all(connection.get(), "2");
        shutdown(connection.get(), SHUT_WR);
        half_closed_received += read_until_closed(connection.get()).received;
    });
    all_at_the_prompt.arrive_and_wait();
    EXPECT_TRUE(children_of(server).empty()) << "sessions served by processes of their own";
    for (std::thread& client : clients) {
        client.join();
    }

    for (const client_outcome& outcome : outcomes) {
        EXPECT_EQ(outcome.received, expected::session(outcome.answer)) << "sent " << outcome.sent;
        EXPECT_TRUE(outcome.clean_end) << "sent " << outcome.sent;
    }
    EXPECT_EQ(flood_received, expected::session(expected::rebuke));
    EXPECT_TRUE(flood_ended_cleanly);
    EXPECT_EQ(half_closed_received, expected::session(expected::xorway));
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
        const std::string greeting = read_count(connection.get(), expected::opening.size(), 2000ms);
        prompted += greeting == expected::opening ? 1 : 0;
        closed += greeting.empty() && closed_at_once(connection) ? 1 : 0;
    }
    EXPECT_EQ(prompted, 16);
    EXPECT_EQ(closed, 24);
    EXPECT_EQ(session(loopback_host(3), "1\n"), expected::session(expected::norway));

    // Answered and lingering, the held sessions no longer count: the source
    // is served again at once.
    for (descriptor& connection : held) {
        if (connection.get() >= 0) {
            write_all(connection.get(), "2\n");
        }
    }
    EXPECT_EQ(session(loopback_host(2), "3\n"), expected::session(expected::andway));
    held.clear();

    const std::string log = stop_and_check();
    const std::vector<std::string> first = lines_with(log, "<5>closed a connection from 127.0.0.2 at once");
    EXPECT_EQ(first.size(), 1U) << log;
}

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

TEST_F(served, stopping_lets_sessions_finish_and_leaves_the_queue_to_the_next_server) {
    start();
    descriptor held = connect_from("", port);
    ASSERT_EQ(read_count(held.get(), expected::opening.size()), expected::opening);

    kill(server, SIGTERM);
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(has_ended(server)) << "ended with a session still open";
    // A connection made now waits in the queue: nobody accepts it.
    const descriptor queued = connect_from("", port);
    EXPECT_TRUE(stays_quiet(queued.get(), 300ms));

    write_all(held.get(), "2\n");
    EXPECT_EQ(read_to_end(held.get()), expected::xorway);
    held.reset();
    const exit_report report = wait_for(server);
    EXPECT_TRUE(exited_with_zero(report)) << "wait status " << report.status;
    const std::string log = start_line + read_to_end(errors.read_end.get());
    expect_well_formed_log(log);
    EXPECT_EQ(lines_with(log, "<6>stopped after serving 1 session").size(), 1U) << log;

    // The next server on the same listening socket answers the queued client.
    start();
    ASSERT_EQ(read_count(queued.get(), expected::opening.size()), expected::opening);
    write_all(queued.get(), "5738\n");
    EXPECT_EQ(read_to_end(queued.get()), expected::secret);
}

TEST_F(served, a_second_stop_request_ends_it_at_once) {
    start();
    const descriptor held = connect_from("", port);
    ASSERT_EQ(read_count(held.get(), expected::opening.size()), expected::opening);
    kill(server, SIGINT);
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(has_ended(server));
    kill(server, SIGINT);
    const exit_report report = wait_for(server);
    server = -1;
    EXPECT_TRUE(exited_with_zero(report)) << "wait status " << report.status;
    EXPECT_TRUE(closed_at_once(held));
    const std::string log = start_line + read_to_end(errors.read_end.get());
    expect_well_formed_log(log);
    EXPECT_EQ(lines_with(log, "1 cut short").size(), 1U) << log;
}

TEST_F(served, whatever_the_launcher_left_it_serves_and_stops_on_request) {
    struct launcher_case {
        std::string_view name;
        child_setup setup;
        bool non_blocking_listener = false;
    };
    const std::vector<launcher_case> cases = {
        {"stop requests, SIGCHLD and SIGALRM ignored", {.ignored_signals = {SIGTERM, SIGINT, SIGCHLD, SIGALRM}}},
        {"stop requests and SIGALRM blocked", {.blocked_signals = {SIGTERM, SIGINT, SIGALRM}}},
        // Its first tick comes once even a sanitized program on a busy
        // machine has started and stopped it (a tick before main would end
        // any program).
        {"an interval timer running", {.interval_timer_ms = 300}},
        {"SIGPIPE at its default", {}},
        {"a non-blocking listener", {}, true},
    };
    for (const launcher_case& c : cases) {
        SCOPED_TRACE(c.name);
        const long flags = fcntl(listener.get(), F_GETFL);
        fcntl(listener.get(), F_SETFL, c.non_blocking_listener ? flags | O_NONBLOCK : flags & ~O_NONBLOCK);
        start(c.setup);
        std::this_thread::sleep_for(700ms);  // two timer periods
        EXPECT_EQ(session(loopback_host(2), "3\n"), expected::session(expected::andway));
        // A client gone before its answer is written: no SIGPIPE ends the server.
        {
            const descriptor leaver = connect_from(loopback_host(3), port);
            read_count(leaver.get(), expected::opening.size());
            write_all(leaver.get(), "1\n");
        }
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(session(loopback_host(2), "5738"), expected::session(expected::secret));
        EXPECT_FALSE(has_ended(server));
        stop_and_check();
    }
}

TEST_F(served, a_server_without_standard_output_still_answers_on_each_connection) {
    // /dev/null takes descriptor 1 before the server opens anything, so no
    // connection can land there.
    start({}, true);
    EXPECT_EQ(session(loopback_host(2), "2\n"), expected::session(expected::xorway));
    EXPECT_EQ(session(loopback_host(2), "x\n"), expected::session(expected::rebuke));
}

// ---------------------------------------------------------------------------
// Descriptors: the table holds what the limit allows, room is made fairly
// when it is full, and accepting never spins when descriptors run out.

TEST_F(served, when_full_room_is_made_from_the_largest_holder_oldest_first) {
    // 38 descriptors: 6 of the server's own (more if the launcher left some
    // open) and the rest connection slots, which three sources fill.
    start({.hard_limits = {{RLIMIT_NOFILE, 38}}});
    ASSERT_GT(slots, 27) << start_line;
    std::vector<descriptor> first = greeted(loopback_host(2), 16);
    std::vector<descriptor> second = greeted(loopback_host(3), 10);
    std::vector<descriptor> third = greeted(loopback_host(4), slots - 26);

    // Full: each newcomer costs the source holding the most its oldest
    // session, and no other source loses one.
    EXPECT_EQ(session(loopback_host(5), "1\n"), expected::session(expected::norway));
    EXPECT_EQ(session(loopback_host(6), "2\n"), expected::session(expected::xorway));
    std::vector<descriptor> newcomers = greeted(loopback_host(7), 3);

    // Answered exactly, or closed with nothing more written: nothing else.
    const auto answered = [](const descriptor& connection, std::string_view input, std::string_view answer) {
        write_all(connection.get(), input);
        shutdown(connection.get(), SHUT_WR);
        const until_closed got = read_until_closed(connection.get(), 3000ms);
        EXPECT_TRUE(got.how == ending::clean || (got.how == ending::reset && got.received.empty()));
        EXPECT_TRUE(got.received.empty() || got.received == answer) << got.received;
        return got.received == answer;
    };
    // The first newcomer took the first source's oldest session; the second
    // found room, or took a lingering session; of the last three, two more
    // took the first source's next oldest.
    for (std::size_t n = 0; n < first.size(); ++n) {
        EXPECT_EQ(answered(first[n], "3\n", expected::andway), n >= 3) << "first source, session " << n;
    }
    for (const descriptor& connection : second) {
        EXPECT_TRUE(answered(connection, "1\n", expected::norway));
    }
    for (const descriptor& connection : third) {
        EXPECT_TRUE(answered(connection, "x\n", expected::rebuke));
    }
    for (const descriptor& connection : newcomers) {
        EXPECT_TRUE(answered(connection, "5738", expected::secret));
    }
    const std::string log = stop_and_check();
    EXPECT_EQ(
        lines_with(log, "closed the oldest session of 127.0.0.2, which held 16, within 127.0.0.0/16, which held " +
                            std::to_string(slots) + ", to make room")
            .size(),
        1U)
        << log;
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

// ---------------------------------------------------------------------------
// Nobody takes another's place: not a log nobody reads, not a connection that
// is closed at once, not one network spread over many addresses.

// Whether this process may run a program as user and group 65534: it is
// root, and root of a user namespace that maps them (under a fake root, such
// as unshare -r makes, no other user exists).
bool may_run_as_nobody() {
    if (geteuid() != 0) {
        return false;
    }
    std::ifstream map("/proc/self/uid_map");
    for (unsigned long inside = 0, outside = 0, count = 0; map >> inside >> outside >> count;) {
        if (inside <= 65534 && 65534 - inside < count) {
            return true;
        }
    }
    return false;
}

// Ends a server a check left running, and reaps it, however the test ends.
using reaped_server = std::unique_ptr<const pid_t, void (*)(const pid_t*)>;
reaped_server reaping(const pid_t& server) {
    return {&server, [](const pid_t* child) {
                if (!has_ended(*child)) {
                    kill(*child, SIGKILL);
                }
                waitpid(*child, nullptr, 0);
            }};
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
    const pid_t server = launch(pennonry_executable, setup);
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

TEST(a_log_nobody_reads, never_stops_the_server_at_the_file_size_limit) {
    std::uint16_t port = 0;
    const descriptor listener = listen_on_loopback(port);
    const std::string path =
        (std::filesystem::temp_directory_path() / ("pennonry-log-" + std::to_string(getpid()))).string();
    const descriptor log(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600));
    std::filesystem::remove(path);
    constexpr rlim_t size_limit = 4096;
    ASSERT_TRUE(write_all(log.get(), std::string(size_limit, '#')));
    const pid_t server = launch(pennonry_executable,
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
}

TEST_F(served, a_connection_closed_at_once_costs_nobody_a_session) {
    // 40 descriptors: 6 of the server's own, more if the launcher or a
    // preloaded library holds some, and 32 slots at least.
    start({.hard_limits = {{RLIMIT_NOFILE, 40}}});
    ASSERT_GE(slots, 32) << start_line;
    // Two sources at their limit fill the table, the older one first.
    std::vector<descriptor> older = greeted(loopback_host(2), 16);
    std::vector<descriptor> newer = greeted(loopback_host(3), 16);
    std::vector<descriptor> rest = greeted(loopback_host(4), slots - 32);
    // The newer source connects again: refused, and the older loses nothing.
    for (int n = 0; n < 3; ++n) {
        const descriptor again = connect_from(loopback_host(3), port);
        EXPECT_TRUE(closed_at_once(again)) << n;
    }
    for (const std::vector<descriptor>* group : {&older, &newer, &rest}) {
        for (const descriptor& connection : *group) {
            EXPECT_EQ(finish_session(connection.get(), "1\n"), expected::norway);
        }
    }
}

TEST_F(proxied, a_connection_closed_at_once_costs_nobody_a_session) {
    start({.arguments = {"--proxy-from=127.0.0.1"}, .hard_limits = {{RLIMIT_NOFILE, 38}}});
    ASSERT_GE(slots, 17) << start_line;
    // Trusted sessions fill the table: one client at its limit, the rest
    // one each.
    std::vector<descriptor> sessions;
    for (int n = 0; n < slots; ++n) {
        sessions.push_back(from_balancer(proxy_v2_header(n < 16 ? "192.0.2.1" : "198.51.100." + std::to_string(n))));
        ASSERT_EQ(read_count(sessions.back().get(), expected::opening.size()), expected::opening) << n;
    }
    // Untrusted peers; and, their headers already there when they are
    // accepted (the server held still meanwhile), a header refused and one
    // for the client at its limit.
    for (int n = 0; n < 5; ++n) {
        const descriptor stranger = connect_from(loopback_host(2), port);
        EXPECT_TRUE(closed_at_once(stranger)) << n;
    }
    for (const std::string& header : {std::string("GET / HTTP/1.0\r\n\r\n"), proxy_v2_header("192.0.2.1")}) {
        kill(server, SIGSTOP);
        const descriptor refused = from_balancer(header);
        std::this_thread::sleep_for(50ms);
        kill(server, SIGCONT);
        EXPECT_TRUE(closed_at_once(refused));
    }
    for (const descriptor& connection : sessions) {
        EXPECT_EQ(finish_session(connection.get(), "3\n"), expected::andway);
    }
}

TEST_F(proxied, half_a_header_takes_no_known_sessions_place) {
    start({.arguments = {"--proxy-from=127.0.0.1"}, .hard_limits = {{RLIMIT_NOFILE, 38}}});
    ASSERT_GE(slots, 17) << start_line;
    std::vector<descriptor> sessions =
        made(slots, [this](int n) { return from_balancer(proxy_v2_header("198.51.100." + std::to_string(n + 1))); });
    for (const descriptor& connection : sessions) {
        ASSERT_EQ(read_count(connection.get(), expected::opening.size()), expected::opening);
    }
    // Half of version 2's signature, then, once it has been accepted,
    // garbage: nobody's place is taken for it.
    const descriptor half = from_balancer(proxy_v2_header("192.0.2.7").substr(0, 6));
    std::this_thread::sleep_for(100ms);
    write_all(half.get(), "garbage\r\n");
    EXPECT_TRUE(closed_at_once(half));
    for (const descriptor& connection : sessions) {
        EXPECT_EQ(finish_session(connection.get(), "1\n"), expected::norway);
    }
    const std::string log = stop_and_check();
    EXPECT_EQ(
        lines_with(log, "<5>closed a connection from 127.0.0.1 at once: its PROXY header is not yet complete").size(),
        1U)
        << log;
}

// Clients of other networks, each taking a second to read the menu as a
// player does, while `attack` floods the server: each must be greeted
// within 2 s and get its exact answer.
void expect_players_served_through(std::uint16_t port, const std::vector<std::string>& player_headers,
                                   const std::vector<std::string>& player_addresses) {
    struct player {
        std::string from;
        std::string header;
        std::chrono::duration<double> greeted_after{};
        std::string greeting;
        until_closed answer;
    };
    std::vector<player> players;
    for (std::size_t n = 0; n < player_addresses.size(); ++n) {
        player joining;
        joining.from = player_addresses[n];
        joining.header = n < player_headers.size() ? player_headers[n] : std::string();
        players.push_back(joining);
    }
    std::vector<std::thread> threads;
    for (player& p : players) {
        threads.emplace_back([&p, port] {
            const auto begun = steady::now();
            const descriptor connection = connect_from(p.from, port, 2s);
            write_all(connection.get(), p.header);
            p.greeting = read_count(connection.get(), expected::opening.size(), 2s);
            p.greeted_after = steady::now() - begun;
            std::this_thread::sleep_for(1s);
            write_all(connection.get(), "2\n");
            shutdown(connection.get(), SHUT_WR);
            p.answer = read_until_closed(connection.get(), 3s);
        });
        std::this_thread::sleep_for(20ms);
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (const player& p : players) {
        EXPECT_EQ(p.greeting, expected::opening) << p.from << " " << p.header.size();
        EXPECT_LT(p.greeted_after, 2s) << p.from;
        EXPECT_EQ(p.answer.received, expected::xorway) << p.from << " lost its session";
        EXPECT_EQ(p.answer.how, ending::clean) << p.from;
    }
}

// Once the server closes the flood's connections to make room, every slot
// is taken.
void wait_until_full(const flood& attack) {
    const auto begun = steady::now();
    while (attack.closed_by_server() < 100 && steady::now() - begun < 5s) {
        std::this_thread::sleep_for(10ms);
    }
}

std::string in_hex(int number) {
    std::ostringstream text;
    text << std::hex << number;
    return text.str();
}

class under_attack : public served {
protected:
    void SetUp() override {
        allow_every_descriptor();
        served::SetUp();
    }
};

TEST_F(under_attack, one_ipv4_network_spread_over_4096_addresses_loses_its_own_sessions) {
    start({.hard_limits = {{RLIMIT_NOFILE, 1030}}});
    flood attack(port, made(4096, [](int n) {
                     return flood_identity{"127.1." + std::to_string(n / 256) + "." + std::to_string(n % 256), ""};
                 }));
    wait_until_full(attack);
    expect_players_served_through(port, {}, made(10, [](int n) { return "127." + std::to_string(20 + n) + ".0.1"; }));
    attack.stop();
    EXPECT_GT(attack.closed_by_server(), 1000U) << "the flood never filled the table";
    const std::string log = stop_and_check();
    EXPECT_FALSE(lines_with(log, "within 127.1.0.0/16, which held").empty()) << log;
}

TEST_F(under_attack, a_flood_on_one_listener_holds_up_no_other) {
    const descriptor nothing = dev_null();
    const std::uint16_t flooded = free_port();
    const std::uint16_t quiet = free_port();
    start({.input = nothing.get(),
           .arguments = {"--listen=0.0.0.0:" + std::to_string(flooded), "--listen=0.0.0.0:" + std::to_string(quiet)},
           .hard_limits = {{RLIMIT_NOFILE, 1030}}});
    // 4,000 addresses, 20 in each of 200 /16s, connecting again as soon as
    // they are closed, and never sending a byte.
    flood attack(
        flooded, made(4000, [](int n) {
            return flood_identity{"127." + std::to_string(1 + n / 20) + ".0." + std::to_string(1 + n % 20), ""};
        }));
    wait_until_full(attack);
    for (int player = 0; player < 10; ++player) {
        const auto begun = steady::now();
        const descriptor connection = connect_from("127." + std::to_string(220 + player) + ".0.1", quiet, 2s);
        EXPECT_EQ(read_count(connection.get(), expected::opening.size(), 1s), expected::opening) << player;
        EXPECT_LT(steady::now() - begun, 1s) << player;
        EXPECT_EQ(finish_session(connection.get(), "1\n"), expected::norway) << player;
    }
    attack.stop();
    EXPECT_GT(attack.closed_by_server(), 1000U) << "the flood never filled the table";
}

TEST_F(under_attack, one_ipv6_48_behind_a_balancer_spread_over_its_64s_loses_its_own_sessions) {
    start({.arguments = {"--proxy-from=127.0.0.0/8"}, .hard_limits = {{RLIMIT_NOFILE, 1030}}});
    flood attack(
        port, made(4096, [](int n) {
            return flood_identity{loopback_host(1 + n % 200), proxy_v2_header("2001:db8:1:" + in_hex(n * 16) + "::1")};
        }));
    wait_until_full(attack);
    expect_players_served_through(port,
                                  made(10,
                                       [](int n) {
                                           return proxy_v2_header(n < 5 ? "2001:db8:" + std::to_string(2 + n) + "::7"
                                                                        : "198.51.100." + std::to_string(n));
                                       }),
                                  made(10, [](int n) { return loopback_host(201 + n); }));
    attack.stop();
    EXPECT_GT(attack.closed_by_server(), 1000U) << "the flood never filled the table";
    const std::string log = stop_and_check();
    EXPECT_FALSE(lines_with(log, "within 2001:db8::/32, which held").empty()) << log;
}

TEST_F(under_attack, connections_that_never_send_a_header_lose_their_own_places) {
    start({.arguments = {"--proxy-from=127.0.0.0/8"}, .hard_limits = {{RLIMIT_NOFILE, 1030}}});
    flood attack(port, made(2048, [](int n) { return flood_identity{loopback_host(1 + n % 200), ""}; }));
    wait_until_full(attack);
    expect_players_served_through(port,
                                  made(10, [](int n) { return proxy_v2_header("192.0.2." + std::to_string(n + 1)); }),
                                  made(10, [](int n) { return loopback_host(201 + n); }));
    attack.stop();
    EXPECT_GT(attack.closed_by_server(), 1000U) << "the flood never filled the table";
}

// ---------------------------------------------------------------------------
// The end of a session: the lingering close, and its bounds.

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

// Tests that wait out the server's real deadlines, in a tier of their own.
class deadline : public served {};

TEST_F(deadline, lingering_ends_after_5_seconds_or_a_mebibyte) {
    start();
    // Answered, and then silent without closing: closed about 5 s later.
    const descriptor silent = connect_from(loopback_host(2), port);
    write_all(silent.get(), "3\n");
    const auto answered_at = steady::now();
    EXPECT_EQ(read_to_end(silent.get(), 3000ms), expected::session(expected::andway));
    std::this_thread::sleep_for(3s);
    EXPECT_TRUE(write_all(silent.get(), "still here")) << "closed before its lingering time";
    std::this_thread::sleep_for(3s);
    write_all(silent.get(), "and now?");
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(write_all(silent.get(), "gone")) << "still open 6 s after its answer";
    EXPECT_LT(steady::now() - answered_at, 8s);

    // Answered, and then sending on and on: closed after a mebibyte.
    const descriptor talker = connect_from(loopback_host(3), port);
    write_all(talker.get(), "1\n");
    EXPECT_EQ(read_to_end(talker.get(), 3000ms), expected::session(expected::norway));
    const std::string block(std::size_t{64} << 10U, 'z');
    int blocks = 0;
    while (blocks < 1000 && write_all(talker.get(), block)) {
        ++blocks;
    }
    // A mebibyte read, and at most what the buffers between took besides.
    EXPECT_LT(blocks, 200) << "read on past the bound";
}

TEST_F(deadline, a_session_without_a_number_is_closed_60_seconds_after_its_accept) {
    start();
    const descriptor dripping = connect_from(loopback_host(2), port);
    const auto accepted = steady::now();
    ASSERT_EQ(read_count(dripping.get(), expected::opening.size()), expected::opening);
    // A blank every second does not put the deadline off.
    bool cut = false;
    while (!cut && steady::now() - accepted < 70s) {
        cut = !write_all(dripping.get(), " ");
        pollfd ready{dripping.get(), POLLIN, 0};
        if (!cut && poll(&ready, 1, 1000) == 1) {
            char byte = 0;
            EXPECT_LE(read(dripping.get(), &byte, 1), 0) << "wrote more than the opening";
            cut = true;
        }
    }
    const auto lasted = steady::now() - accepted;
    EXPECT_TRUE(cut);
    EXPECT_GE(lasted, 59s);
    EXPECT_LE(lasted, 63s);
}

// ---------------------------------------------------------------------------
// Behind a load balancer.

TEST_F(proxied, every_kind_of_header_opens_the_dialogue_and_nothing_comes_before_it) {
    start_trusting("127.0.0.0/8");
    const std::vector<std::string> headers = {
        proxy_v2_header("192.0.2.7"),
        proxy_v2_header("2001:db8:1:2::7"),
        proxy_v2_header(""),
        "PROXY TCP4 192.0.2.7 198.51.100.1 40000 7474\r\n",
        "PROXY TCP6 2001:db8::7 2001:db8::1 40000 7474\r\n",
        "PROXY UNKNOWN\r\n",
    };
    const std::vector<exchange> rows = exchanges_run(exchange_runs::over_socket);
    for (std::size_t kind = 0; kind < headers.size(); ++kind) {
        const std::string& header = headers[kind];
        // Header and input in one piece.
        for (const exchange& row : rows) {
            const descriptor together = from_balancer(header + row.input);
            EXPECT_EQ(finish_session(together.get(), ""), expected::session(row.answer)) << kind << " " << row.input;
        }
        // The header a byte at a time, and the input only after the opening.
        const exchange& row = rows[kind % rows.size()];
        const descriptor slowly = connect_from(loopback_host(1), port);
        for (std::size_t at = 0; at < header.size(); ++at) {
            EXPECT_TRUE(stays_quiet(slowly.get(), 0ms)) << "wrote before the header was complete";
            write_all(slowly.get(), header.substr(at, 1));
        }
        EXPECT_EQ(read_count(slowly.get(), expected::opening.size()), expected::opening);
        EXPECT_EQ(finish_session(slowly.get(), row.input), row.answer) << kind << " " << row.input;
    }
}

TEST_F(proxied, the_client_the_header_names_is_the_one_counted) {
    start_trusting();
    struct counted_case {
        std::string name;
        std::vector<std::string> clients;  // one connection each, held at once
        int greeted;
    };
    std::vector<std::string> one_address(40, "192.0.2.7");
    std::vector<std::string> many_addresses;
    std::vector<std::string> one_slash_64;
    std::vector<std::string> many_slash_64s;
    for (int n = 1; n <= 40; ++n) {
        many_addresses.push_back("192.0.2." + std::to_string(n));
        one_slash_64.push_back("2001:db8:1:2::" + std::to_string(n));
        many_slash_64s.push_back("2001:db8:1:" + std::to_string(n) + "::1");
    }
    std::vector<std::string> both_spellings;
    both_spellings.reserve(20);
    for (int n = 0; n < 20; ++n) {
        both_spellings.emplace_back(n % 2 == 0 ? "198.51.100.3" : "::ffff:198.51.100.3");
    }
    const std::vector<counted_case> cases = {
        {"40 for one address", one_address, 16},
        {"40 for 40 addresses", many_addresses, 40},
        {"40 from one /64", one_slash_64, 16},
        {"40 from 40 /64s", many_slash_64s, 40},
        {"an IPv4 address in both spellings", both_spellings, 16},
        {"LOCAL counts as the balancer", std::vector<std::string>(20, ""), 16},
    };
    for (const counted_case& c : cases) {
        std::vector<descriptor> held;
        held.reserve(c.clients.size());
        for (const std::string& client : c.clients) {
            held.push_back(from_balancer(proxy_v2_header(client)));
        }
        int greeted = 0;
        int closed = 0;
        for (const descriptor& connection : held) {
            const std::string greeting = read_count(connection.get(), expected::opening.size(), 3000ms);
            greeted += greeting == expected::opening ? 1 : 0;
            closed += greeting.empty() && closed_at_once(connection) ? 1 : 0;
        }
        EXPECT_EQ(greeted, c.greeted) << c.name;
        EXPECT_EQ(closed, static_cast<int>(c.clients.size()) - c.greeted) << c.name;
        // Meanwhile another client is served.
        const descriptor other = from_balancer(proxy_v2_header("203.0.113.9"));
        EXPECT_EQ(finish_session(other.get(), "1\n"), expected::session(expected::norway)) << c.name;
        held.clear();
        std::this_thread::sleep_for(100ms);
    }
    const std::string log = stop_and_check();
    EXPECT_FALSE(lines_with(log, "closed a connection from 192.0.2.7 at once at the per-source limit").empty()) << log;
}

TEST_F(proxied, untrusted_peers_and_bad_headers_are_closed_without_a_word_and_logged) {
    start_trusting();
    // From outside the trusted network.
    const descriptor stranger = connect_from(loopback_host(2), port);
    write_all(stranger.get(), proxy_v2_header("192.0.2.7") + "1\n");
    EXPECT_TRUE(closed_at_once(stranger));
    // A header that is not one, and one for a UDP client.
    const descriptor garbage = from_balancer("GET / HTTP/1.0\r\n\r\n");
    EXPECT_TRUE(closed_at_once(garbage));
    std::string udp = proxy_v2_header("192.0.2.7");
    udp[13] = '\x12';
    const descriptor datagrams = from_balancer(udp);
    EXPECT_TRUE(closed_at_once(datagrams));
    std::this_thread::sleep_for(1200ms);  // the count held back is told a second after the first line

    const std::string log = stop_and_check();
    EXPECT_EQ(lines_with(log, "<4>closed a connection from 127.0.0.2 at once: not from a trusted balancer").size(), 1U)
        << log;
    EXPECT_EQ(lines_with(log, "<4>closed a connection from 127.0.0.1: its PROXY header is not valid").size(), 1U)
        << log;
    EXPECT_EQ(lines_with(log, "1 more connection closed for a PROXY header refused").size(), 1U) << log;
}

class deadline_behind_a_balancer : public proxied {};

TEST_F(deadline_behind_a_balancer, a_header_cut_short_or_late_is_refused) {
    start_trusting();
    { const descriptor cut = from_balancer(proxy_v2_header("192.0.2.7").substr(0, 20)); }
    const descriptor late = from_balancer(proxy_v2_header("192.0.2.7").substr(0, 20));
    const auto sent = steady::now();
    EXPECT_TRUE(closed_at_once(late, 8000ms));
    EXPECT_GE(steady::now() - sent, 4500ms);
    EXPECT_LE(steady::now() - sent, 7s);

    const std::string log = stop_and_check();
    EXPECT_EQ(lines_with(log, "<4>closed a connection from 127.0.0.1: it ended before its PROXY header did").size(), 1U)
        << log;
    EXPECT_EQ(lines_with(log, "its PROXY header was not complete within the time allowed").size(), 1U) << log;
}

TEST_F(proxied, connections_awaiting_their_header_make_room_when_they_are_the_most) {
    start({.arguments = {"--proxy-from=127.0.0.1"}, .hard_limits = {{RLIMIT_NOFILE, 38}}});
    // Sessions of two networks, 8 each, then connections that send no
    // header, more of them than either network holds, fill the slots.
    ASSERT_GE(slots, 30) << start_line;
    std::vector<descriptor> sessions;
    for (int n = 0; n < 16; ++n) {
        sessions.push_back(from_balancer(proxy_v2_header(n < 8 ? "192.0.2.1" : "198.51.100.1")));
        ASSERT_EQ(read_count(sessions.back().get(), expected::opening.size()), expected::opening);
    }
    std::vector<descriptor> silent;
    for (int n = 16; n < slots; ++n) {
        silent.push_back(connect_from(loopback_host(1), port));
        std::this_thread::sleep_for(5ms);  // accepted in this order
    }
    std::this_thread::sleep_for(100ms);
    // Two newcomers, the first held while the second comes: each costs the
    // connections not yet known their oldest, and nobody else a session.
    std::vector<descriptor> newcomers;
    for (int n = 0; n < 2; ++n) {
        newcomers.push_back(from_balancer(proxy_v2_header("203.0.113.9")));
        ASSERT_EQ(read_count(newcomers.back().get(), expected::opening.size(), 2000ms), expected::opening);
    }
    for (std::size_t n = 0; n < silent.size(); ++n) {
        if (n < 2) {
            EXPECT_TRUE(closed_at_once(silent[n])) << "silent connection " << n << " still open";
        } else {
            EXPECT_TRUE(stays_open(silent[n])) << "silent connection " << n << " closed";
        }
    }
    for (const descriptor& connection : newcomers) {
        EXPECT_EQ(finish_session(connection.get(), "2\n"), expected::xorway);
    }
    for (const descriptor& connection : sessions) {
        EXPECT_EQ(finish_session(connection.get(), "3\n"), expected::andway);
    }
    silent.clear();
    const std::string log = stop_and_check();
    EXPECT_EQ(lines_with(log, "closed the oldest connection still awaiting its PROXY header, of " +
                                  std::to_string(slots - 16) + " awaiting theirs, to make room")
                  .size(),
              1U)
        << log;
}

TEST(serving_command_line, is_read_only_when_serving_and_refused_when_wrong) {
    struct command_line_case {
        std::vector<std::string> arguments;
        bool unix_listener;
        std::string complaint;
    };
    const std::vector<command_line_case> cases = {
        {{"--help"}, false, "pennonry: unknown argument: --help\n"},
        {{"--proxy-from=10.0.0.1/8"},
         false,
         "pennonry: not a network (ADDRESS or ADDRESS/PREFIX, no host bits past the prefix): "
         "--proxy-from=10.0.0.1/8\n"},
        {{"--proxy-from=127.0.0.1"},
         true,
         "pennonry: --proxy-from needs a TCP listening socket, not a UNIX-domain one\n"},
    };
    for (const command_line_case& c : cases) {
        std::uint16_t port = 0;
        const std::string path =
            (std::filesystem::temp_directory_path() / ("pennonry-options-" + std::to_string(getpid()))).string();
        std::filesystem::remove(path);
        const descriptor listener = c.unix_listener ? listen_on_unix(path) : listen_on_loopback(port);
        pipe_ends output = make_pipe();
        pipe_ends errors = make_pipe();
        const pid_t server = launch(pennonry_executable, {.input = listener.get(),
                                                          .output = output.write_end.get(),
                                                          .errors = errors.write_end.get(),
                                                          .arguments = c.arguments});
        output.write_end.reset();
        errors.write_end.reset();
        const exit_report report = wait_for(server);
        EXPECT_TRUE(WIFEXITED(report.status) && WEXITSTATUS(report.status) == 2) << report.status;
        EXPECT_EQ(read_to_end(errors.read_end.get()), c.complaint);
        expect_nothing_written(output.read_end.get());
        std::filesystem::remove(path);

        // At a console the same command line is ignored.
        pipe_ends feed = make_pipe();
        pipe_ends answer = make_pipe();
        const pid_t console =
            launch(pennonry_executable,
                   {.input = feed.read_end.get(), .output = answer.write_end.get(), .arguments = c.arguments});
        feed.read_end.reset();
        answer.write_end.reset();
        write_all(feed.write_end.get(), "1\n");
        feed.write_end.reset();
        EXPECT_EQ(read_to_end(answer.read_end.get()), expected::session(expected::norway));
        EXPECT_TRUE(exited_with_zero(wait_for(console)));
    }
}

// ---------------------------------------------------------------------------
// Where the listeners come from: standard input (above), sockets handed over
// by systemd's protocol, and --listen.

struct console_run {
    std::string output;
    std::string errors;
    exit_report exit;
};

// The program run with `setup`, standard output and error collected.
console_run run_program(child_setup setup) {
    pipe_ends output = make_pipe();
    pipe_ends errors = make_pipe();
    setup.output = output.write_end.get();
    setup.errors = errors.write_end.get();
    const pid_t child = launch(pennonry_executable, setup);
    output.write_end.reset();
    errors.write_end.reset();
    console_run run;
    run.output = read_to_end(output.read_end.get());
    run.errors = read_to_end(errors.read_end.get());
    run.exit = wait_for(child);
    return run;
}

TEST_F(served, several_sockets_handed_over_by_systemds_protocol_are_all_served) {
    std::uint16_t first_port = 0;
    std::uint16_t second_port = 0;
    const descriptor first = listen_on_loopback(first_port);
    const descriptor second = listen_on_loopback(second_port);
    const descriptor nothing = dev_null();
    start({.input = nothing.get(), .handed_over = {first.get(), second.get()}});
    EXPECT_NE(start_line.find("listening sockets: 2 handed over, 0 of its own"), std::string::npos) << start_line;
    for (const std::uint16_t handed : {first_port, second_port}) {
        const descriptor connection = connect_from(loopback_host(2), handed);
        EXPECT_EQ(finish_session(connection.get(), "3\n"), expected::session(expected::andway)) << handed;
    }
    // The server's own listening socket was not handed over.
    const descriptor elsewhere = connect_from(loopback_host(3), port);
    EXPECT_TRUE(stays_quiet(elsewhere.get(), 200ms));
}

TEST_F(served, seventeen_sockets_handed_over_are_all_served) {
    std::vector<std::uint16_t> ports(17);
    std::vector<descriptor> listeners;
    std::vector<int> handed;
    for (std::uint16_t& handed_port : ports) {
        listeners.push_back(listen_on_loopback(handed_port));
        handed.push_back(listeners.back().get());
    }
    const descriptor nothing = dev_null();
    start({.input = nothing.get(), .handed_over = handed});
    EXPECT_NE(start_line.find("listening sockets: 17 handed over, 0 of its own"), std::string::npos) << start_line;
    for (const std::uint16_t handed_port : {ports.front(), ports.back()}) {
        EXPECT_EQ(session_on(handed_port, loopback_host(2), "2\n"), expected::session(expected::xorway)) << handed_port;
    }
}

TEST_F(served, a_socket_its_launcher_shut_down_holds_up_no_other) {
    std::uint16_t first_port = 0;
    std::uint16_t second_port = 0;
    const descriptor first = listen_on_loopback(first_port);
    const descriptor second = listen_on_loopback(second_port);
    const descriptor nothing = dev_null();
    start({.input = nothing.get(), .handed_over = {first.get(), second.get()}});
    // The launcher shares the socket, and shuts it: accepting on it fails
    // from then on (EINVAL).
    ASSERT_EQ(shutdown(first.get(), SHUT_RDWR), 0) << std::strerror(errno);
    for (int player = 0; player < 10; ++player) {
        const auto begun = steady::now();
        const descriptor connection = connect_from(loopback_host(2 + player), second_port);
        EXPECT_EQ(read_count(connection.get(), expected::opening.size(), 500ms), expected::opening) << player;
        EXPECT_LT(steady::now() - begun, 500ms) << player;
        EXPECT_EQ(finish_session(connection.get(), "3\n"), expected::andway) << player;
    }
    std::this_thread::sleep_for(1100ms);  // a count held back is told by now
    const std::string log = stop_and_check();
    EXPECT_FALSE(lines_with(log, "<4>cannot accept on listening socket 1 of 2 (EINVAL").empty()) << log;
}

TEST(handed_over, to_another_process_they_are_left_alone_and_the_console_run_goes_on) {
    std::uint16_t handed_port = 0;
    const descriptor handed = listen_on_loopback(handed_port);
    const descriptor nothing = dev_null();
    const console_run run =
        run_program({.input = nothing.get(), .handed_over = {handed.get()}, .handed_to_another = true});
    EXPECT_EQ(run.output, expected::session(expected::rebuke));
    EXPECT_EQ(run.errors, "");
    EXPECT_TRUE(exited_with_zero(run.exit));
    const descriptor waiting = connect_from(loopback_host(2), handed_port);
    EXPECT_TRUE(stays_open(waiting)) << "someone served a socket handed to another process";
}

TEST(handed_over, a_descriptor_that_is_no_listener_stops_the_start) {
    std::uint16_t handed_port = 0;
    const descriptor handed = listen_on_loopback(handed_port);
    const pipe_ends not_a_socket = make_pipe();
    const descriptor nothing = dev_null();
    const console_run run =
        run_program({.input = nothing.get(), .handed_over = {handed.get(), not_a_socket.read_end.get()}});
    EXPECT_EQ(run.output, "");
    EXPECT_EQ(run.errors,
              "pennonry: a descriptor LISTEN_FDS hands over is not a listening stream socket; LISTEN_FDS: 2\n");
    EXPECT_TRUE(WIFEXITED(run.exit.status) && WEXITSTATUS(run.exit.status) == 2) << run.exit.status;
}

TEST_F(served, each_form_of_listen_is_served_from_both_families_where_it_says) {
    struct form {
        std::string address;  // before :PORT
        std::vector<std::string> clients;
    };
    const std::vector<form> forms = {
        {"127.0.0.1", {"127.0.0.1"}},
        {"0.0.0.0", {"127.0.0.2"}},
        {"[::1]", {"::1"}},
        {"[::]", {"127.0.0.3", "::1"}},
    };
    const descriptor nothing = dev_null();
    for (const form& f : forms) {
        SCOPED_TRACE(f.address);
        const std::uint16_t own_port = free_port();
        start({.input = nothing.get(), .arguments = {"--listen=" + f.address + ":" + std::to_string(own_port)}});
        EXPECT_NE(start_line.find("listening sockets: 0 handed over, 1 of its own"), std::string::npos) << start_line;
        for (const std::string& client : f.clients) {
            const descriptor connection = connect_from(client, own_port);
            EXPECT_EQ(finish_session(connection.get(), "5738"), expected::session(expected::secret)) << client;
        }
        stop_and_check();
    }
}

TEST_F(served, a_listener_of_its_own_is_closed_at_the_first_stop_request) {
    const descriptor nothing = dev_null();
    const std::uint16_t own_port = free_port();
    start({.input = nothing.get(), .arguments = {"--listen=127.0.0.1:" + std::to_string(own_port)}});
    const descriptor held = connect_from(loopback_host(2), own_port);
    ASSERT_EQ(read_count(held.get(), expected::opening.size()), expected::opening);
    kill(server, SIGTERM);
    std::this_thread::sleep_for(200ms);
    // New connections are refused at once, so that a balancer sends them
    // elsewhere; the session in progress is answered.
    errno = 0;
    const descriptor refused = connect_from(loopback_host(3), own_port, 2s);
    EXPECT_LT(refused.get(), 0);
    EXPECT_EQ(errno, ECONNREFUSED);
    EXPECT_FALSE(has_ended(server)) << "ended with a session open";
    EXPECT_EQ(finish_session(held.get(), "1\n"), expected::norway);
    const exit_report report = wait_for(server);
    server = -1;
    EXPECT_TRUE(exited_with_zero(report)) << report.status;
}

TEST_F(served, listen_for_ipv6_on_a_system_without_it_takes_ipv4) {
    if (target_processor != "x86_64") {
        GTEST_SKIP() << "the filter that takes IPv6 away is written for x86-64";
    }
    const descriptor nothing = dev_null();
    const std::uint16_t own_port = free_port();
    start({.input = nothing.get(), .arguments = {"--listen=[::]:" + std::to_string(own_port)}, .without_ipv6 = true});
    EXPECT_NE(start_line.find("[::] opened as 0.0.0.0: the system has no IPv6"), std::string::npos) << start_line;
    EXPECT_EQ(session_on(own_port, loopback_host(2), "2\n"), expected::session(expected::xorway));
}

TEST(listen_option, a_value_it_cannot_use_is_told_in_one_line_and_nothing_is_served) {
    std::uint16_t taken_port = 0;
    const descriptor taken = listen_on_loopback(taken_port);
    const std::string taken_value = "--listen=127.0.0.1:" + std::to_string(taken_port);
    struct refused_case {
        std::vector<std::string> arguments;
        std::string complaint;  // after "pennonry: ", before the argument it names
        std::optional<std::pair<uid_t, gid_t>> user{};
        std::string named{};  // the argument named, when not the last
    };
    std::vector<refused_case> cases = {
        {{"--listen=127.0.0.1"}, "no port (--listen=ADDRESS:PORT, an IPv6 address in brackets)"},
        {{"--listen=[::1]"}, "no port (--listen=ADDRESS:PORT, an IPv6 address in brackets)"},
        {{"--listen=127.0.0.1:0"}, "not a port from 1 to 65535"},
        {{"--listen=127.0.0.1:65536"}, "not a port from 1 to 65535"},
        {{"--listen=127.0.0.1:http"}, "not a port from 1 to 65535"},
        {{"--listen=localhost:7474"}, "not a numeric address (an IPv4 address, or an IPv6 one in brackets)"},
        {{"--listen=::1:7474"}, "not a numeric address (an IPv4 address, or an IPv6 one in brackets)"},
        {{"--listen=[127.0.0.1]:7474"}, "not a numeric address (an IPv4 address, or an IPv6 one in brackets)"},
        {{taken_value}, "address already in use"},
        {{"--listen=192.0.2.1:7474"}, "no such address on this machine"},
        {std::vector<std::string>(9, "--listen=127.0.0.1:7474"), "at most 8 --listen addresses"},
        {{"--listen=224.0.0.1:7474"}, "not an address clients can connect to (multicast or broadcast)"},
        {{"--listen=255.255.255.255:7474"}, "not an address clients can connect to (multicast or broadcast)"},
        {{"--listen=[ff02::1]:7474"}, "not an address clients can connect to (multicast or broadcast)"},
        {{"--listen", "127.0.0.1:7474"},
         "an option's value follows its '=', as in --listen=ADDRESS:PORT",
         {},
         "--listen"},
    };
    std::ifstream unprivileged_start("/proc/sys/net/ipv4/ip_unprivileged_port_start");
    int lowest_unprivileged = 0;
    unprivileged_start >> lowest_unprivileged;
    // A port below the unprivileged ones, tried as a user without privileges
    // (not under a fake root, which holds them in its own namespaces).
    if (lowest_unprivileged > 1 && (geteuid() != 0 || may_run_as_nobody())) {
        cases.push_back({{"--listen=127.0.0.1:1"},
                         "not allowed to listen on that port",
                         may_run_as_nobody() ? std::optional(std::pair<uid_t, gid_t>{65534, 65534}) : std::nullopt});
    }
    const descriptor nothing = dev_null();
    for (const refused_case& c : cases) {
        const console_run run = run_program({.input = nothing.get(), .arguments = c.arguments, .user = c.user});
        EXPECT_EQ(run.output, "") << c.arguments.back();
        EXPECT_EQ(run.errors,
                  "pennonry: " + c.complaint + ": " + (c.named.empty() ? c.arguments.back() : c.named) + "\n");
        EXPECT_TRUE(WIFEXITED(run.exit.status) && WEXITSTATUS(run.exit.status) == 2) << c.arguments.back();
    }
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
            launch(pennonry_executable,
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

TEST_F(proxied, a_connection_that_closes_before_a_byte_is_no_refused_header) {
    start_trusting();
    // A TCP health check: connected, then closed at once.
    for (int n = 0; n < 3; ++n) {
        const descriptor check = connect_from(loopback_host(1), port);
    }
    std::this_thread::sleep_for(100ms);
    { const descriptor cut = from_balancer(proxy_v2_header("192.0.2.7").substr(0, 1)); }
    std::this_thread::sleep_for(1200ms);  // a count held back would be told by now
    const std::string log = stop_and_check();
    EXPECT_EQ(lines_with(log, "closed a connection").size(), 1U) << log;
    EXPECT_TRUE(lines_with(log, "more connection").empty()) << log;
    EXPECT_EQ(lines_with(log, "it ended before its PROXY header did").size(), 1U) << log;
}

// ---------------------------------------------------------------------------
// Sockets of other kinds.

TEST(unix_domain, a_listening_unix_socket_is_served_and_its_clients_are_one_source) {
    const std::string path =
        (std::filesystem::temp_directory_path() / ("pennonry-test-" + std::to_string(getpid()))).string();
    std::filesystem::remove(path);
    const descriptor listener = listen_on_unix(path);
    pipe_ends errors = make_pipe();
    const pid_t server = launch(pennonry_executable, {.input = listener.get(), .errors = errors.write_end.get()});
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

TEST(unix_domain, its_clients_share_no_source_with_any_address) {
    const std::string path =
        (std::filesystem::temp_directory_path() / ("pennonry-beside-" + std::to_string(getpid()))).string();
    std::filesystem::remove(path);
    const descriptor listener = listen_on_unix(path);
    const std::uint16_t port = free_port();
    pipe_ends errors = make_pipe();
    const pid_t server = launch(pennonry_executable, {.input = listener.get(),
                                                      .errors = errors.write_end.get(),
                                                      .arguments = {"--listen=[::1]:" + std::to_string(port)}});
    errors.write_end.reset();
    const reaped_server reaper = reaping(server);
    std::vector<descriptor> held = made(16, [&path](int) { return connect_to_unix(path); });
    for (const descriptor& connection : held) {
        ASSERT_EQ(read_count(connection.get(), expected::opening.size(), 2000ms), expected::opening);
    }
    // The all-zero address is in ::1's /64; the local clients are not.
    const descriptor from_loopback = connect_from("::1", port);
    EXPECT_EQ(finish_session(from_loopback.get(), "2\n"), expected::session(expected::xorway));
    const descriptor seventeenth = connect_to_unix(path);
    EXPECT_TRUE(closed_at_once(seventeenth));
    held.clear();
    kill(server, SIGTERM);
    const std::string log = read_to_end(errors.read_end.get());
    expect_well_formed_log(log, false);
    EXPECT_EQ(lines_with(log, "closed a connection from local clients at once at the per-source limit").size(), 1U)
        << log;
    EXPECT_TRUE(lines_with(log, "::/64").empty()) << log;
    std::filesystem::remove(path);
}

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
    expect_nothing_written(errors.read_end.get());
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
