// Stopping: a first request stops accepting and lets every session end, a
// second ends the server at once, and the listeners it opened itself close
// at the first.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "server_fixture.hpp"

namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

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

// A connection that has begun nothing (a browser's spare one, connected
// and silent; a balancer's that has sent no byte of its header) is no
// session in progress: stopping closes it at once, and the sessions in
// progress alone are waited for.
TEST_F(served, stopping_waits_for_sessions_in_progress_alone) {
    const std::uint16_t web_port = free_port();
    start({.arguments = {"--web=127.0.0.1:" + std::to_string(web_port)}});
    const descriptor spare = connect_from(loopback_host(2), web_port);
    descriptor begun = connect_from(loopback_host(2), web_port);
    write_all(begun.get(), "GET / HTTP/1.1\r\n");
    descriptor held = connect_from(loopback_host(3), port);
    ASSERT_EQ(read_count(held.get(), expected::opening.size()), expected::opening);
    ASSERT_TRUE(comes_to_pass([&] { return waits_for_events(server); }));
    kill(server, SIGTERM);
    const until_closed spare_end = read_until_closed(spare.get(), 2000ms);
    EXPECT_EQ(spare_end.how, ending::clean);
    EXPECT_EQ(spare_end.received, "");
    write_all(begun.get(), "Host: 127.0.0.1\r\n\r\n");
    shutdown(begun.get(), SHUT_WR);
    EXPECT_EQ(read_to_end(begun.get()).rfind("HTTP/1.1 200 OK", 0), 0U);
    EXPECT_FALSE(has_ended(server)) << "ended with a session still open";
    write_all(held.get(), "2\n");
    EXPECT_EQ(read_to_end(held.get()), expected::xorway);
    held.reset();
    EXPECT_TRUE(exited_with_zero(wait_for(server)));
    server = -1;
    const std::string log = start_line + read_to_end(errors.read_end.get());
    EXPECT_EQ(lines_with(log, "letting 2 open sessions end").size(), 1U) << log;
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

// The operator keeps seeing the server while it lets its sessions end: on a
// metrics socket handed over and on one of its own, scrapes are answered
// until it exits.
TEST_F(served, scrapes_are_answered_until_it_exits) {
    std::uint16_t handed_port = 0;
    const descriptor handed = listen_on_loopback(handed_port);
    const std::uint16_t own_port = free_port();
    start({.arguments = {"--metrics=127.0.0.1:" + std::to_string(own_port)},
           .handed_over = {handed.get()},
           .handed_names = {"metrics"}});
    descriptor held = connect_from(loopback_host(2), port);
    ASSERT_EQ(read_count(held.get(), expected::opening.size()), expected::opening);
    kill(server, SIGTERM);
    std::string log;
    ASSERT_TRUE(comes_to_pass([&] {
        log += read_count(errors.read_end.get(), 4096, 10ms);
        return log.find("stopping: no longer accepting") != std::string::npos;
    }));
    const auto asked = [](std::uint16_t metrics_port, const std::string& path) {
        const descriptor scrape = connect_from(loopback_host(9), metrics_port, 2s);
        write_all(scrape.get(), "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        const until_closed got = read_until_closed(scrape.get(), 2s);
        EXPECT_EQ(got.how, ending::clean) << path;
        return got.received;
    };
    for (const std::uint16_t metrics_port : {handed_port, own_port}) {
        SCOPED_TRACE(metrics_port == own_port ? "its own" : "handed over");
        const std::string scraped = asked(metrics_port, "/metrics");
        EXPECT_EQ(scraped.substr(0, scraped.find("\r\n")), "HTTP/1.1 200 OK");
        EXPECT_NE(scraped.find("\npennonry_draining 1\n"), std::string::npos) << scraped;
        // Alive, and no longer ready for players.
        EXPECT_EQ(asked(metrics_port, "/-/healthy").rfind("HTTP/1.1 200 OK\r\n", 0), 0U);
        EXPECT_EQ(asked(metrics_port, "/-/ready").rfind("HTTP/1.1 503 Service Unavailable\r\n", 0), 0U);
    }
    EXPECT_FALSE(has_ended(server));
    EXPECT_EQ(finish_session(held.get(), "1\n"), expected::norway);
    const exit_report report = wait_for(server);
    server = -1;
    EXPECT_TRUE(exited_with_zero(report)) << report.status;
}

// SIGHUP, SIGUSR1 and SIGUSR2, which an administrator's habit may send,
// are each told in a line and change nothing: the server serves on.
TEST_F(served, a_signal_to_reload_changes_nothing_and_says_so) {
    start();
    const descriptor held = connect_from(loopback_host(2), port);
    ASSERT_EQ(read_count(held.get(), expected::opening.size()), expected::opening);
    for (const int signal_number : {SIGHUP, SIGUSR1, SIGUSR2}) {
        kill(server, signal_number);
        std::this_thread::sleep_for(100ms);
        EXPECT_FALSE(has_ended(server)) << signal_number;
        EXPECT_EQ(session(loopback_host(3), "2\n"), expected::session(expected::xorway)) << signal_number;
        std::this_thread::sleep_for(1000ms);  // a line of its kind a second
    }
    EXPECT_EQ(finish_session(held.get(), "1\n"), expected::norway);
    const std::string log = stop_and_check();
    for (const char* told : {"SIGHUP", "SIGUSR1", "SIGUSR2"}) {
        EXPECT_EQ(lines_with(log, std::string("<5>took ") + told + ": there is nothing to reload or reopen; serving on")
                      .size(),
                  1U)
            << log;
    }
}

}  // namespace
