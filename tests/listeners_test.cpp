// Listeners and launchers: a listening socket on standard input, sockets
// handed over by systemd's protocol, sockets of the server's own from
// --listen, the command line, and whatever state a launcher leaves the
// process in.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "flood.hpp"
#include "server_fixture.hpp"
#include "serving_options.hpp"

namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

// One server after another is started on the fixture's one listener, each in a different inherited
// state, and each goes through the same round: a full session, a greeting to a silent client, a
// client that leaves early, a second session and a stop. The stop ends the round, so no two
// servers accept on the listener at once.
TEST_F(served, whatever_the_launcher_left_it_serves_and_stops_on_request) {
    struct launcher_case {
        std::string_view name;
        child_setup setup;
        // These two are kept apart from the setup because they are set on the listening socket
        // itself, not on the process being launched.
        bool non_blocking_listener = false;
        bool deferring_listener = false;  // handing over connections once data has come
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
        {"a listener left deferring its accepts", {}, false, true},
    };
    for (const launcher_case& c : cases) {
        SCOPED_TRACE(c.name);
        // Status flags and socket options belong to the open socket, which the server inherits,
        // and they outlast it. Each round therefore writes both, clearing as well as setting, or
        // one case's setting would carry over into the next.
        const long flags = fcntl(listener.get(), F_GETFL);
        fcntl(listener.get(), F_SETFL, c.non_blocking_listener ? flags | O_NONBLOCK : flags & ~O_NONBLOCK);
        // Zero turns the deferral off. With 10, the system may hold a silent client back from
        // accept for seconds, much longer than the 1000 ms the silent client below waits for its
        // greeting.
        const int defer_seconds = c.deferring_listener ? 10 : 0;
        setsockopt(listener.get(), IPPROTO_TCP, TCP_DEFER_ACCEPT, &defer_seconds, sizeof defer_seconds);
        start(c.setup);
        // With a period of 300 ms, ticks would fall at 300 and 600 ms if the inherited timer still
        // ran, and a SIGALRM that is neither handled nor ignored ends a process.
        std::this_thread::sleep_for(700ms);  // two timer periods
        EXPECT_EQ(session(loopback_host(2), "3\n"), expected::session(expected::andway));
        {
            // This client stays silent, which is just what a deferring listener would wait out, so
            // the greeting has to come without a byte from it.
            const descriptor listening = connect_from(loopback_host(4), port);
            EXPECT_EQ(read_count(listening.get(), expected::opening.size(), 1000ms), expected::opening)
                << "not greeted before it sent a byte";
        }
        // A client gone before its answer is written: no SIGPIPE ends the server.
        {
            // The opening is read first, so the session is known to be under way. The number goes
            // out just before the scope closes the connection, and the answer then meets a client
            // that has left.
            const descriptor leaver = connect_from(loopback_host(3), port);
            read_count(leaver.get(), expected::opening.size());
            write_all(leaver.get(), "1\n");
        }
        // Leaves time for the answer to the departed client to be written. Without the pause, the
        // checks below could pass before the write that might raise SIGPIPE.
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(session(loopback_host(2), "5738"), expected::session(expected::secret));
        // Looked at before the stop is requested, so that an end caused by the departed client is
        // not taken for the one asked for.
        EXPECT_FALSE(has_ended(server));
        stop_and_check();
    }
}

// `count` listening sockets of the test's own, to hand over.
struct handed_sockets {
    // Entry n of both vectors describes the same socket. The descriptors are owned here, so the
    // object has to live until the server has been launched with them.
    std::vector<descriptor> listeners;
    std::vector<std::uint16_t> ports;
    // Lends the bare numbers in the order the sockets were made, which is the order they are
    // handed over in. Ownership stays with the struct.
    [[nodiscard]] std::vector<int> descriptors() const {
        std::vector<int> all;
        for (const descriptor& one : listeners) {
            all.push_back(one.get());
        }
        return all;
    }
};

handed_sockets listening_sockets(std::size_t count) {
    handed_sockets made;
    // Sized before the loop and filled with zeros: each element is passed by reference and
    // receives the port its socket was given, so the vector must not grow while the loop holds
    // references into it.
    made.ports.resize(count);
    for (std::uint16_t& port : made.ports) {
        made.listeners.push_back(listen_on_loopback(port));
    }
    return made;
}

// The first line names each listener: what its clients speak, where, and
// whether the server was handed it.
TEST_F(served, the_first_line_names_every_listener) {
    // Both ports go into the command line and into the expected text, so they have to be known
    // before the server starts.
    const std::uint16_t web_port = free_port();
    const std::uint16_t metrics_port = free_port();
    std::uint16_t handed_port = 0;
    const descriptor handed = listen_on_loopback(handed_port);
    // The fixture's own listener stays on standard input here, beside one socket handed over by
    // systemd's protocol, where descriptors start at 3. The name "web" belongs to that descriptor
    // 3; the socket on standard input has no name and speaks the dialogue.
    start({.arguments = {"--web=[::1]:" + std::to_string(web_port),
                         "--metrics=127.0.0.1:" + std::to_string(metrics_port)},
           .handed_over = {handed.get()},
           .handed_names = {"web"}});
    // The count of 2 handed over takes in the socket on standard input as well as descriptor 3.
    // The order is standard input, then the sockets handed over, then those from the options. The
    // closing "; " makes sure that nothing more is listed, while the search leaves the rest of the
    // line free.
    const std::string expected_names =
        "listening sockets: 2 handed over, 2 of its own: dialogue on 127.0.0.1:" + std::to_string(port) +
        " (handed over, fd 0), web on 127.0.0.1:" + std::to_string(handed_port) +
        " (handed over, fd 3), web on [::1]:" + std::to_string(web_port) +
        ", metrics on 127.0.0.1:" + std::to_string(metrics_port) + "; ";
    EXPECT_NE(start_line.find(expected_names), std::string::npos) << start_line;
}

TEST_F(served, every_socket_handed_over_is_served_however_many) {
    const handed_sockets handed = listening_sockets(17);
    // With /dev/null on standard input the fixture's listener is not offered to the server, so the
    // count in the first line is that of the 17 sockets alone.
    const descriptor nothing = dev_null();
    start({.input = nothing.get(), .handed_over = handed.descriptors()});
    EXPECT_NE(start_line.find("listening sockets: 17 handed over, 0 of its own"), std::string::npos) << start_line;
    for (const std::uint16_t handed_port : handed.ports) {
        // The sessions run one after another, each to its end, so one client address is enough for
        // all 17 ports.
        EXPECT_EQ(session_on(handed_port, loopback_host(2), "2\n"), expected::session(expected::xorway)) << handed_port;
    }
}

// The first socket is still sound when the server starts and takes it, and is shut afterwards. The
// players then come to the second one, and a server stuck on the failing accept would keep them
// waiting.
TEST_F(served, a_socket_its_launcher_shut_down_holds_up_no_other) {
    const handed_sockets handed = listening_sockets(2);
    const std::uint16_t second_port = handed.ports[1];
    const descriptor nothing = dev_null();
    start({.input = nothing.get(), .handed_over = handed.descriptors()});
    // The launcher shares the socket, and shuts it: accepting on it fails
    // from then on (EINVAL).
    ASSERT_EQ(shutdown(handed.listeners[0].get(), SHUT_RDWR), 0) << std::strerror(errno);
    // Ten players from ten addresses, hosts 2 to 11, so that no count kept by address plays a part
    // in how soon they are greeted.
    for (int player = 0; player < 10; ++player) {
        // The clock starts before the connection is made. The limit given to read_count covers
        // just the wait for the greeting; the check on the elapsed time takes in connecting too.
        const auto begun = steady::now();
        const descriptor connection = connect_from(loopback_host(2 + player), second_port);
        EXPECT_EQ(read_count(connection.get(), expected::opening.size(), 500ms), expected::opening) << player;
        EXPECT_LT(steady::now() - begun, 500ms) << player;
        // The opening has already been read from this connection, so what is left to come is the
        // bare answer and not the whole session.
        EXPECT_EQ(finish_session(connection.get(), "3\n"), expected::andway) << player;
    }
    std::this_thread::sleep_for(1100ms);  // a count held back is told by now
    const std::string log = stop_and_check();
    // The log counts sockets from 1, so the first element of the vector is "1 of 2". The "<4>" in
    // front is the warning level in systemd's notation. The text looked for stops after the
    // error's name, leaving what follows it open.
    EXPECT_FALSE(lines_with(log, "<4>cannot accept on listening socket 1 of 2 (EINVAL").empty()) << log;
}

// The system refuses to watch one of two listening sockets (its limit on
// watches reached): the log says so, and it is still accepted on, in turns.
TEST_F(served, a_socket_the_system_will_not_watch_is_tried_in_turns) {
    if (target_processor != "x86_64") {
        GTEST_SKIP() << "the filter that refuses the watch is written for x86-64";
    }
    const handed_sockets handed = listening_sockets(2);
    const descriptor nothing = dev_null();
    // Sockets handed over start at descriptor 3, so 4 is the second of the two, the one the log
    // line below calls "2 of 2".
    start({.input = nothing.get(), .handed_over = handed.descriptors(), .unwatchable = 4});
    for (const std::uint16_t handed_port : handed.ports) {
        const descriptor connection = connect_from(loopback_host(2), handed_port);
        // The log line below gives 100 ms between tries, so 2 s leaves room for some twenty of
        // them on the socket that is not watched. The watched one goes through the same check.
        EXPECT_EQ(read_count(connection.get(), expected::opening.size(), 2s), expected::opening) << handed_port;
        EXPECT_EQ(finish_session(connection.get(), "2\n"), expected::xorway) << handed_port;
    }
    const std::string log = stop_and_check();
    // The line has to appear at least once. How often it is repeated is left open.
    EXPECT_FALSE(
        lines_with(
            log, "<4>cannot watch listening socket 2 of 2 (ENOSPC, No space left on device): trying it again in 100 ms")
            .empty())
        << log;
}

// Each form gets a server of its own, with nothing handed over, so whatever answers on the port
// was opened by the one --listen given.
TEST_F(served, each_form_of_listen_is_served_where_it_says_and_nowhere_else) {
    struct form {
        std::string address;  // before :PORT
        std::vector<std::string> served;
        std::vector<std::string> refused;  // nothing listens there
    };
    const std::vector<form> forms = {
        {"127.0.0.1", {"127.0.0.1"}, {"127.0.0.2", "::1"}},
        {"0.0.0.0", {"127.0.0.2"}, {"::1"}},
        {"[::1]", {"::1"}, {"127.0.0.1"}},
        {"[::]", {"127.0.0.3", "::1"}, {}},
    };
    const descriptor nothing = dev_null();
    for (const form& f : forms) {
        SCOPED_TRACE(f.address);
        const std::uint16_t own_port = free_port();
        start({.input = nothing.get(), .arguments = {"--listen=" + f.address + ":" + std::to_string(own_port)}});
        EXPECT_NE(start_line.find("listening sockets: 0 handed over, 1 of its own"), std::string::npos) << start_line;
        for (const std::string& host : f.served) {
            const descriptor connection = connect_to(host, own_port);
            // Nothing was read from this connection before, so the text returned starts with the
            // opening and is compared with a whole session.
            EXPECT_EQ(finish_session(connection.get(), "5738"), expected::session(expected::secret)) << host;
        }
        for (const std::string& host : f.refused) {
            // Cleared first, so that the value checked below cannot be left over from an earlier
            // call.
            errno = 0;
            const descriptor connection = connect_to(host, own_port, 2s);
            EXPECT_LT(connection.get(), 0) << host;
            // A refusal shows that nothing listens there. A connection that merely ran out of its
            // 2 s would also give no descriptor, but with another error.
            EXPECT_EQ(errno, ECONNREFUSED) << host;
        }
        stop_and_check();
    }
}

TEST_F(served, listen_for_ipv6_on_a_system_without_it_takes_ipv4) {
    if (target_processor != "x86_64") {
        GTEST_SKIP() << "the filter that takes IPv6 away is written for x86-64";
    }
    const descriptor nothing = dev_null();
    const std::uint16_t own_port = free_port();
    start({.input = nothing.get(), .arguments = {"--listen=[::]:" + std::to_string(own_port)}, .without_ipv6 = true});
    // The operator asked for one address and gets another, so the first line has to say so. The
    // session below, from an IPv4 client, then shows that the socket opened instead really serves.
    EXPECT_NE(start_line.find("[::] opened as 0.0.0.0: the system has no IPv6"), std::string::npos) << start_line;
    EXPECT_EQ(session_on(own_port, loopback_host(2), "2\n"), expected::session(expected::xorway));
}

// A start it cannot serve: one line on standard error naming what is wrong,
// nothing on standard output, status 2, and nothing accepted.
TEST(refused_start, is_told_in_one_line_with_status_2) {
    allow_every_descriptor();  // 65 sockets to hand over, moved out of the way above descriptor 1000
    std::uint16_t taken_port = 0;
    // This socket has three uses: its port is the one already taken, it is the good descriptor in
    // the cases that hand sockets over, and a client waits on it through all the runs to show that
    // none of them accepted.
    const descriptor taken = listen_on_loopback(taken_port);
    const std::string taken_value = "--listen=127.0.0.1:" + std::to_string(taken_port);
    // The process id in the name keeps two runs of the tests on one machine apart. A leftover of
    // the same name is removed first, since binding to a path that exists fails.
    const std::string unix_path =
        (std::filesystem::temp_directory_path() / ("pennonryd-options-" + std::to_string(getpid()))).string();
    std::filesystem::remove(unix_path);
    const descriptor unix_listener = listen_on_unix(unix_path);
    // The name can go as soon as the socket is bound: the descriptor keeps the socket listening,
    // and no file is left behind however the test ends.
    std::filesystem::remove(unix_path);
    const pipe_ends not_a_socket = make_pipe();
    const handed_sockets too_many = listening_sockets(65);
    constexpr std::string_view not_numeric = "not a numeric address (an IPv4 address, or an IPv6 one in brackets): ";
    constexpr std::string_view no_port = "no port (ADDRESS:PORT, an IPv6 address in brackets): ";
    constexpr std::string_view unreachable = "not an address clients can connect to (multicast or broadcast): ";
    constexpr std::string_view nothing_to_serve =
        "no listening socket to serve: none on standard input, none handed over (LISTEN_FDS) and no --listen or "
        "--web";
    // The setup has a default, so that a case about arguments alone can leave it out. The
    // arguments are copied into it just before the run.
    struct refused_case {
        std::vector<std::string> arguments;
        std::string complaint;  // after "pennonryd: "
        child_setup setup{};
    };
    // Some cases show an order of checks. Nine equal addresses are refused for their number, not
    // as already in use, so they are counted before a second one is opened. A metrics address
    // alone is not something to serve. One pipe among two descriptors handed over refuses the
    // whole start, though the other is a good listener.
    std::vector<refused_case> cases = {
        {{}, std::string(nothing_to_serve)},
        {{"--helps"}, "unknown argument: --helps"},
        {{"--metrics=127.0.0.1:9474"}, std::string(nothing_to_serve)},
        {{"--listen=127.0.0.1:7474", "--web-origin=play.example"},
         "not an origin (SCHEME://HOST or SCHEME://HOST:PORT, over http or https): --web-origin=play.example"},
        {{"--listen=127.0.0.1:7474", "--web-origin=https://play.example/game"},
         "not an origin (SCHEME://HOST or SCHEME://HOST:PORT, over http or https): "
         "--web-origin=https://play.example/game"},
        {{"--listen=127.0.0.1:07474"}, "not a port from 1 to 65535: --listen=127.0.0.1:07474"},
        {{"--listen=127.0.0.1"}, std::string(no_port) + "--listen=127.0.0.1"},
        {{"--listen=[::1]"}, std::string(no_port) + "--listen=[::1]"},
        {{"--listen=127.0.0.1:0"}, "not a port from 1 to 65535: --listen=127.0.0.1:0"},
        {{"--listen=127.0.0.1:65536"}, "not a port from 1 to 65535: --listen=127.0.0.1:65536"},
        {{"--listen=127.0.0.1:http"}, "not a port from 1 to 65535: --listen=127.0.0.1:http"},
        {{"--listen=localhost:7474"}, std::string(not_numeric) + "--listen=localhost:7474"},
        {{"--listen=::1:7474"}, std::string(not_numeric) + "--listen=::1:7474"},
        {{"--listen=[127.0.0.1]:7474"}, std::string(not_numeric) + "--listen=[127.0.0.1]:7474"},
        {{"--listen=224.0.0.1:7474"}, std::string(unreachable) + "--listen=224.0.0.1:7474"},
        {{"--listen=255.255.255.255:7474"}, std::string(unreachable) + "--listen=255.255.255.255:7474"},
        {{"--listen=[ff02::1]:7474"}, std::string(unreachable) + "--listen=[ff02::1]:7474"},
        {{"--listen", "127.0.0.1:7474"}, "an option's value follows its '=', as in --listen=ADDRESS:PORT: --listen"},
        {std::vector<std::string>(9, "--listen=127.0.0.1:7474"),
         "at most 8 --listen, --web and --metrics addresses: --listen=127.0.0.1:7474"},
        {{taken_value}, "cannot listen there (EADDRINUSE, Address already in use): " + taken_value},
        {{"--listen=192.0.2.1:7474"},
         "cannot listen there (EADDRNOTAVAIL, Cannot assign requested address): --listen=192.0.2.1:7474"},
        {{"--proxy-from=10.0.0.1/8"},
         "not a network (ADDRESS or ADDRESS/PREFIX, no host bits past the prefix): --proxy-from=10.0.0.1/8"},
        {{"--proxy-from=127.0.0.1"},
         "--proxy-from needs a TCP listening socket, not a UNIX-domain one",
         {.input = unix_listener.get()}},
        {{},
         "a descriptor LISTEN_FDS hands over is not a listening stream socket; LISTEN_FDS: 2",
         {.handed_over = {taken.get(), not_a_socket.read_end.get()}}},
        {{}, "more sockets handed over than the 64 it serves; LISTEN_FDS: 65", {.handed_over = too_many.descriptors()}},
        // Sockets handed to another process are left alone: nothing to serve.
        {{}, std::string(nothing_to_serve), {.handed_over = {taken.get()}, .handed_to_another = true}},
    };
    // If the file cannot be read, the number stays 0 and the case is left out. It is also left out
    // at 0 or 1, since port 1 is then open to every user and the server would start.
    std::ifstream unprivileged_start("/proc/sys/net/ipv4/ip_unprivileged_port_start");
    int lowest_unprivileged = 0;
    unprivileged_start >> lowest_unprivileged;
    // A port below the unprivileged ones, tried as a user without privileges
    // (not under a fake root, which holds them in its own namespaces).
    if (lowest_unprivileged > 1 && (geteuid() != 0 || may_run_as_nobody())) {
        // A test running as root drops to user and group 65534 for this case, since root may bind
        // low ports. Where that is not possible, the condition above has made sure the current
        // user is not root, and the server runs as that user.
        cases.push_back(
            {{"--listen=127.0.0.1:1"},
             "cannot listen there (EACCES, Permission denied): --listen=127.0.0.1:1",
             {.user = may_run_as_nobody() ? std::optional(std::pair<uid_t, gid_t>{65534, 65534}) : std::nullopt}});
    }
    const descriptor nothing = dev_null();
    // Connected before the first run, this client sits in the socket's queue without being
    // accepted. A server that took it and then exited would close it, which the last check would
    // see.
    const descriptor waiting = connect_from(loopback_host(2), taken_port);
    for (refused_case& c : cases) {
        SCOPED_TRACE(c.complaint);
        c.setup.arguments = c.arguments;
        // A negative input means that the case named none. It gets /dev/null, so that the outcome
        // does not depend on what the tests themselves have on standard input.
        c.setup.input = c.setup.input < 0 ? nothing.get() : c.setup.input;
        const program_run run = run_program(pennonryd_executable, c.setup);
        EXPECT_EQ(run.output, "");
        // Compared whole, so a second line or a missing newline fails too.
        EXPECT_EQ(run.errors, "pennonryd: " + c.complaint + "\n");
        // The exit code means something only if the process exited by itself, so that is asked
        // first; an end by a signal fails here.
        EXPECT_TRUE(WIFEXITED(run.exit.status) && WEXITSTATUS(run.exit.status) == 2) << run.exit.status;
    }
    EXPECT_TRUE(stays_open(waiting)) << "a server that refused to start accepted a connection";
}

// Under address-space limits from too tight to load the program at all to
// wide enough to serve, each start ends or serves at once: where not even
// the smallest table can be mapped it says so and exits 1, and it never
// spins, deaf to a request to stop. Just above the limits where the loader
// says it cannot map a library, it maps them all and then dies by SIGSEGV
// on its own next page, before the program runs: a silent end is the
// loader's only below every limit at which the program has spoken.
// Preloaded, libfaketime may fail in its own start at a limit just below.
TEST(a_tight_address_space, never_holds_it_at_the_start) {
    if (sanitizer_build) {
        GTEST_SKIP() << "a sanitizer's runtime reserves more address space than any of these limits";
    }
    std::uint16_t port = 0;
    const descriptor listener = listen_on_loopback(port);
    int said_so = 0;
    int served = 0;
    // The limits climb from 1600 to 8000 KiB in steps of 200, which makes 33 starts. The upward
    // order matters: the check on silent ends below relies on earlier rounds having had tighter
    // limits.
    for (rlim_t kib = 1600; kib <= 8000; kib += 200) {
        SCOPED_TRACE(std::to_string(kib) + " KiB");
        pipe_ends errors = make_pipe();
        const pid_t server =
            launch(pennonryd_executable,
                   {.input = listener.get(), .errors = errors.write_end.get(), .limits = {{RLIMIT_AS, kib * 1024}}});
        // The test lets go of its own copy of the writing end. While it was held, the pipe would
        // not report its end when the server dies, and a silent death would look like a server
        // that is merely quiet.
        errors.write_end.reset();
        const reaped_server reaper = reaping(server);
        std::string first_line;
        // Reads one byte at a time, so nothing past the first line is taken. The loop ends at the
        // newline, after 3 s without a byte, or at the end of the pipe. The wait comes before the
        // read, which would otherwise block on a server that says nothing.
        for (char byte = 0; first_line.find('\n') == std::string::npos && !stays_quiet(errors.read_end.get(), 3000ms) &&
                            read(errors.read_end.get(), &byte, 1) == 1;) {
            first_line += byte;
        }
        if (first_line.empty()) {
            // An empty line means a silent end or a server that hangs. The bounded wait tells them
            // apart, and being an ASSERT it keeps wait_for from waiting on a process that never
            // ends.
            ASSERT_TRUE(comes_to_pass([&] { return has_ended(server); }, 3000ms)) << "neither serving nor ended";
            const exit_report exit = wait_for(server);
            EXPECT_TRUE(WIFSIGNALED(exit.status) && WTERMSIG(exit.status) == SIGSEGV) << exit.status;
            // Both counts come from tighter limits. Once the program has spoken at one of them, a
            // silent death at a wider one can no longer be put down to the loader.
            EXPECT_EQ(said_so + served, 0) << "died silently above a limit at which it ran";
        } else if (first_line.starts_with("serving: ")) {
            ++served;
            // Serving is not enough: under the same limit the server must also obey a stop within
            // 3 s and exit with 0.
            kill(server, SIGTERM);
            ASSERT_TRUE(comes_to_pass([&] { return has_ended(server); }, 3000ms)) << "deaf to a request to stop";
            EXPECT_TRUE(exited_with_zero(wait_for(server)));
        } else if (first_line.starts_with("pennonryd: ")) {
            ++said_so;
            EXPECT_EQ(first_line,
                      "pennonryd: cannot map a connection table, even of 2 slots (the address space limit?)\n");
            // Status 1 sets this failure, met while starting, apart from the status 2 of a command
            // line or socket that is refused.
            const exit_report exit = wait_for(server);
            EXPECT_TRUE(WIFEXITED(exit.status) && WEXITSTATUS(exit.status) == 1) << exit.status;
        } else {
            // Too tight to load: the loader says so, or a library preloaded
            // into it (libfaketime, under reprotest) fails in its own start
            // and says so, before the program runs.
            const exit_report exit = wait_for(server);
            // 127 is the status with which the dynamic loader ends a program whose libraries it
            // cannot load. For libfaketime, any exit of its own passes.
            const bool loader = WIFEXITED(exit.status) && WEXITSTATUS(exit.status) == 127;
            EXPECT_TRUE(loader || (first_line.starts_with("libfaketime: ") && WIFEXITED(exit.status))) << first_line;
        }
    }
    // Both outcomes have to occur within the range. If one never did, the limits would have missed
    // the boundary this test is about.
    EXPECT_GT(said_so, 0);
    EXPECT_GT(served, 0);
}

// --help and --version, as GNU programs answer them: on standard output,
// status 0, and nothing served, whatever else it is given.
TEST(asked_for_help, it_answers_on_standard_output_and_serves_nobody) {
    std::uint16_t port = 0;
    // A working listener is put on standard input, so the program would have something to serve if
    // it did not stop at the question.
    const descriptor listener = listen_on_loopback(port);
    struct asked_case {
        std::vector<std::string> arguments;
        std::string begins;
    };
    // In the second case a valid option comes first, naming port 1, which an ordinary user usually
    // may not open. The answer has to be the help text and not a complaint about that port.
    const std::vector<asked_case> cases = {
        {{"--help"}, "Usage: pennonryd [OPTION]...\n"},
        {{"--listen=127.0.0.1:1", "--help"}, "Usage: pennonryd [OPTION]...\n"},
        {{"--version"}, "pennonryd (Pennonry) " + std::string(pennonry_version_built) + "\n"},
    };
    for (const asked_case& c : cases) {
        SCOPED_TRACE(c.arguments.back());
        const program_run run = run_program(pennonryd_executable, {.input = listener.get(), .arguments = c.arguments});
        // Only the beginning is compared. An output shorter than that gives a shorter piece and
        // fails.
        EXPECT_EQ(run.output.substr(0, c.begins.size()), c.begins);
        EXPECT_EQ(run.errors, "");
        EXPECT_TRUE(WIFEXITED(run.exit.status) && WEXITSTATUS(run.exit.status) == 0) << run.exit.status;
    }
    const program_run help = run_program(pennonryd_executable, {.input = listener.get(), .arguments = {"--help"}});
    for (const std::string_view option : {"--listen=", "--web=", "--web-origin=", "--metrics=", "--proxy-from=",
                                          "--no-sandbox", "--version", "pennonryd(8)"}) {
        EXPECT_NE(help.output.find(option), std::string::npos) << option;
    }
    const descriptor waiting = connect_from(loopback_host(2), port);
    EXPECT_TRUE(stays_open(waiting)) << "asked for help, it accepted a connection";
}

// ---------------------------------------------------------------------------
// The command line read on its own: --proxy-from=NETWORK and
// --listen=ADDRESS:PORT.

struct options_case {
    std::vector<std::string> arguments;
    bool accepted;
};

// The reader is called directly, without a server. It opens no socket, which is why eight equal
// --listen addresses are accepted here although they could not all be bound.
TEST(serving_options, networks_and_listen_addresses_in_the_usual_notations_and_nothing_else) {
    const std::vector<options_case> cases = {
        {{}, true},
        {{"--proxy-from=127.0.0.1"}, true},
        {{"--proxy-from=10.0.0.0/8", "--proxy-from=192.0.2.0/24"}, true},
        {{"--proxy-from=0.0.0.0/0"}, true},
        {{"--proxy-from=2001:db8::/32"}, true},
        {{"--proxy-from=::1"}, true},
        {{"--proxy-from=::ffff:192.0.2.0/120"}, true},
        {{"--proxy-from=10.0.0.1/8"}, false},  // host bits past the prefix
        {{"--proxy-from=2001:db8::1/64"}, false},
        {{"--proxy-from=10.0.0.0/33"}, false},
        {{"--proxy-from=::/129"}, false},
        {{"--proxy-from=10.0.0.0/"}, false},
        {{"--proxy-from=10.0.0.0/08"}, false},
        {{"--proxy-from=10.0.0"}, false},
        {{"--proxy-from=example.org"}, false},
        {{"--proxy-from="}, false},
        {{"--proxy-from", "127.0.0.1"}, false},
        {{"--helps"}, false},
        {{"7474"}, false},
        {std::vector<std::string>(16, "--proxy-from=127.0.0.1"), true},
        {std::vector<std::string>(17, "--proxy-from=127.0.0.1"), false},
        {{"--listen=127.0.0.1:7474"}, true},
        {{"--listen=0.0.0.0:1", "--listen=[::]:65535", "--listen=[2001:db8::1]:7474"}, true},
        {{"--listen=[::]:7474", "--proxy-from=10.0.0.0/8"}, true},
        {{"--listen=127.0.0.1"}, false},
        {{"--listen=127.0.0.1:"}, false},
        {{"--listen=127.0.0.1:0"}, false},
        {{"--listen=127.0.0.1:65536"}, false},
        {{"--listen=127.0.0.1:-1"}, false},
        {{"--listen=localhost:7474"}, false},
        {{"--listen=::1:7474"}, false},
        {{"--listen=[::1]7474"}, false},
        {{"--listen=[::1:7474"}, false},
        {{"--listen=[127.0.0.1]:7474"}, false},
        {{"--listen=:7474"}, false},
        {{"--listen"}, false},
        {{"--listen=127.0.0.1:07474"}, false},  // no leading zeros, as in a network's prefix
        {{"--listen=[::1]:00080"}, false},
        {std::vector<std::string>(8, "--listen=127.0.0.1:7474"), true},
        {std::vector<std::string>(9, "--listen=127.0.0.1:7474"), false},
        // Origins as a browser sends them, and values no browser ever sends.
        {{"--web-origin=http://play.example"}, true},
        {{"--web-origin=https://play.example:8443"}, true},
        {{"--web-origin=https://Play.Example"}, true},
        {{"--web-origin=http://192.0.2.7:8474"}, true},
        {{"--web-origin=https://[2001:db8::7]:8474"}, true},
        {{"--web-origin=https://xn--lfarbe-mua.example"}, true},
        {{"--web-origin=https://a/b"}, false},  // a path
        {{"--web-origin=https://a/"}, false},
        {{"--web-origin=https://a:99999"}, false},  // no such port
        {{"--web-origin=https://a:0"}, false},
        {{"--web-origin=https://a:0443"}, false},
        {{"--web-origin=https://a:443"}, false},  // the scheme's own port, which a browser leaves out
        {{"--web-origin=http://a:80"}, false},
        {{"--web-origin=http://a:443"}, true},
        {{"--web-origin=https://a:"}, false},
        {{"--web-origin=http://a?b"}, false},     // a query
        {{"--web-origin=http://a#b"}, false},     // a fragment
        {{"--web-origin=http://user@a"}, false},  // a user
        {{"--web-origin=http://"}, false},
        {{"--web-origin=http://a b"}, false},
        {{"--web-origin=http://[2001:db8::7"}, false},
        {{"--web-origin=http://[example]"}, false},
        {{"--web-origin=ftp://a"}, false},
        {{"--web-origin=null"}, false},
    };
    for (const options_case& c : cases) {
        std::vector<char*> argv;
        argv.reserve(c.arguments.size());
        // The reader takes pointers to writable characters and the case is const, so it works on a
        // copy. The pointers lead into these strings, which must stay unmoved until the options
        // have been used. No program name comes first: the first word is already an option.
        std::vector<std::string> words = c.arguments;
        for (std::string& word : words) {
            argv.push_back(word.data());
        }
        serving_options options;
        const start_problem problem = read_serving_options(argv, options);
        // A start_problem tests as true when something is wrong, so its negation is what the table
        // calls accepted.
        EXPECT_EQ(!problem, c.accepted) << (c.arguments.empty() ? "" : c.arguments.back());
    }
}

TEST(serving_options, listen_addresses_read_as_written) {
    std::vector<std::string> words = {"--listen=[::]:7474", "--listen=127.0.0.1:80", "--listen=[2001:db8::7]:1"};
    std::vector<char*> argv = {words[0].data(), words[1].data(), words[2].data()};
    serving_options options;
    // An ASSERT, because the entries compared below would mean nothing after a failed read.
    ASSERT_FALSE(read_serving_options(argv, options));
    ASSERT_EQ(options.listen_count, 3U);
    // The brackets belong to the notation and not to the address, so they are gone here. The
    // entries are expected in the order of the command line.
    const std::vector<std::tuple<std::string, bool, std::uint16_t>> expected = {
        {"::", true, 7474}, {"127.0.0.1", false, 80}, {"2001:db8::7", true, 1}};
    for (std::size_t which = 0; which < expected.size(); ++which) {
        const auto& [written, ipv6, port] = expected[which];
        EXPECT_EQ(options.listen[which].address, address_from(written)) << written;
        EXPECT_EQ(options.listen[which].ipv6, ipv6) << written;
        EXPECT_EQ(options.listen[which].port, port) << written;
        // Each entry also keeps the word it was read from, in full and with its brackets.
        EXPECT_EQ(options.listen[which].argument, words[which]);
    }
}

TEST(serving_options, trust_only_within_the_networks_given) {
    std::vector<std::string> words = {"--proxy-from=192.0.2.0/24", "--proxy-from=2001:db8:1::/48"};
    std::vector<char*> argv = {words[0].data(), words[1].data()};
    serving_options options;
    ASSERT_FALSE(read_serving_options(argv, options));
    const std::vector<std::pair<std::string, bool>> peers = {
        {"192.0.2.1", true},  {"192.0.2.255", true},        {"::ffff:192.0.2.9", true},
        {"192.0.3.1", false}, {"2001:db8:1:ffff::1", true}, {"2001:db8:2::1", false},
        {"::", false},        {"127.0.0.1", false},
    };
    for (const auto& [peer, trusted] : peers) {
        EXPECT_EQ(is_trusted(options, address_from(peer)), trusted) << peer;
    }
}

}  // namespace
