#pragma once

// What the serving tests share: pennonryd run as a real process on a
// listening socket the test makes and hands over, clients bound to
// 127.0.0.N acting as hosts of their own, and checks of what they and the
// server's log saw. Every test keeps its connections in a network namespace
// of its own where it may make one.

#include <gtest/gtest.h>
#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "built_program.hpp"
#include "child_process.hpp"
#include "expected_output.hpp"

std::string loopback_host(int n);

// An address as the server keeps it: IPv4 in its IPv4-mapped form.
std::array<std::uint8_t, 16> address_from(const std::string& text);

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

descriptor dev_null();

// A TCP port free on every address of both families, for a server to listen
// on itself.
std::uint16_t free_port();

// The processes whose parent is `parent`, from /proc.
std::vector<pid_t> children_of(pid_t parent);

std::vector<std::string> lines_of(const std::string& text);

// The lines of `log` that contain `part`.
std::vector<std::string> lines_with(const std::string& log, std::string_view part);

// Every line the server logs says something, and carries its priority
// where standard error is the journal.
void expect_well_formed_log(const std::string& log, bool journal = true);

// Processor time `process` has taken so far.
long cpu_time_ms(pid_t process);

// Whether `process` is asleep in epoll_wait, its turn of the loop done, as
// the kernel tells (/proc/PID/wchan); and whether it is stopped (SIGSTOP).
bool waits_for_events(pid_t process);
bool is_stopped(pid_t process);

// The local port of a connection, as the server sees its peer's.
std::uint16_t local_port_of(int connection);

// The queues of the server's end of the loopback connection from
// `client_port` to `server_port` (/proc/net/tcp and tcp6): the bytes it has
// written that its peer has not yet acknowledged, and those it has not yet
// read; -1 for each when there is no such connection.
struct tcp_queues {
    long unacknowledged = -1;
    long unread = -1;
};
tcp_queues queues_of(std::uint16_t server_port, std::uint16_t client_port);

// Waits until `holds` does, for `limit` at the most; whether it came to.
template <typename condition>
bool comes_to_pass(condition holds, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!holds()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// A TCP connection to 127.0.0.1:`port` with the smallest receive buffer,
// each write going out at once, not held back for the one before it to be
// acknowledged: on a listener whose connections have the smallest send
// buffer, what the server writes soon waits for room. Invalid when refused.
descriptor connect_with_smallest_window(std::uint16_t port);

// The server closed the connection, with nothing more written: its clean
// end or a reset came, not the time running out.
bool closed_at_once(const descriptor& connection, std::chrono::milliseconds limit = std::chrono::milliseconds(2000));

// The writer closed `fd` without writing a byte.
void expect_nothing_written(int fd);

// The server neither wrote to the connection nor closed it.
bool stays_open(const descriptor& connection);

// The environment of a server whose standard error is `errors`, as systemd
// tells a service that its standard error is the journal.
std::vector<std::string> as_the_journal(int errors, std::vector<std::string> environment);

std::vector<std::string> this_environment();

// Whether this process may run a program as user and group 65534: it is
// root, and root of a user namespace that maps them (under a fake root, such
// as unshare -r makes, no other user exists).
bool may_run_as_nobody();

// Ends a server a check left running, and reaps it, however the test ends.
using reaped_server = std::unique_ptr<const pid_t, void (*)(const pid_t*)>;
reaped_server reaping(const pid_t& server);

struct program_run {
    std::string output;
    std::string errors;
    exit_report exit;
};

// `program` run with `setup`, its standard output and error collected.
program_run run_program(std::string_view program, child_setup setup);

// A server started on a listening socket the test hands over, its standard
// output and error watched: it must write nothing to the first and only log
// lines to the second, which it takes for the journal.
class served : public testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    void start(child_setup setup = {}, bool output_closed = false);

    // Asks the server to stop; it exits 0, leaving no process, having
    // written nothing to standard output. Returns its log.
    std::string stop_and_check();

    // One whole session from `from`: the opening, `input` and then the end of
    // input, and everything the server wrote back.
    [[nodiscard]] std::string session(std::string_view from, std::string_view input) const;

    // One whole session on `on_port` from `from`.
    [[nodiscard]] static std::string session_on(std::uint16_t on_port, std::string_view from, std::string_view input);

    // Connections from `from` that have each been greeted.
    [[nodiscard]] std::vector<descriptor> greeted(std::string_view from, int count) const;

    std::uint16_t port = 0;
    descriptor listener;
    pipe_ends output;
    pipe_ends errors;
    pid_t server = -1;
    std::string start_line;
    int slots = -1;
};

// Behind a load balancer: --proxy-from=NETWORK.
class proxied : public served {
protected:
    void start_trusting(std::string_view network = "127.0.0.1");

    // A connection from the balancer's address, its header sent.
    [[nodiscard]] descriptor from_balancer(const std::string& header) const;

    // One from the balancer that has sent the first byte of a header and
    // nothing more: accepted, its client not yet known.
    [[nodiscard]] descriptor awaiting_its_header() const;
};
