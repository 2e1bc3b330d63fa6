// Serving under load, one test at a time: hundreds of clients at once, and
// floods of connections that fill every slot while players of other
// networks, each taking a second to read the menu, are served.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <latch>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "exchanges.hpp"
#include "flood.hpp"
#include "server_fixture.hpp"

namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

// Each client thread fills only its own element of `outcomes`, and the test reads them after
// joining the threads, so no lock is needed. `answer` views text reached through `answers`, which
// has to outlive the comparison.
struct client_outcome {
    std::string sent;
    std::string received;
    std::string_view answer;
    bool clean_end = false;
};

// Tests that load the whole machine run one at a time (see CMakeLists.txt).
class under_load : public served {};

TEST_F(under_load, many_clients_at_once_each_get_their_answer_from_one_process) {
    // With 10 clients to a host, indexes 0 to 199 spread over 20 source hosts: index 0 connects
    // from host 10 and index 199 from host 29. Hosts 2 and 3 are left to the two special clients
    // below.
    constexpr int clients_at_once = 200;
    constexpr int clients_per_host = 10;
    start();

    // A client that leaves at the prompt.
    {
        // The descriptor goes out of scope right after the greeting, so this client leaves without
        // sending a byte, before the crowd arrives.
        const descriptor leaver = connect_from("", port);
        EXPECT_EQ(read_count(leaver.get(), expected::opening.size()), expected::opening);
    }

    const std::vector<exchange> answers = exchanges_run(exchange_runs::over_socket);
    std::vector<client_outcome> outcomes(clients_at_once);
    // The count is the 200 clients, the digit sender, the half-closing client and the test's own
    // thread, 203 in all. A client added without raising it would release the others early; one
    // that never arrived would hang the test. That is why no thread returns before its
    // `arrive_and_wait`, even when its greeting came up short.
    std::latch all_at_the_prompt(clients_at_once + 3);
    std::vector<std::thread> clients;
    clients.reserve(clients_at_once + 2);
    for (int index = 0; index < clients_at_once; ++index) {
        clients.emplace_back([&, index] {
            client_outcome& outcome = outcomes[static_cast<std::size_t>(index)];
            // The rows are reused in turn when there are fewer than 200. `answers` must not be
            // empty, or the remainder would divide by zero.
            const exchange& row = answers[static_cast<std::size_t>(index) % answers.size()];
            const std::string& sent = row.input;
            outcome.sent = sent;
            outcome.answer = row.answer;
            const descriptor connection = connect_from(loopback_host(10 + index / clients_per_host), port);
            outcome.received = read_count(connection.get(), expected::opening.size());
            all_at_the_prompt.arrive_and_wait();
            // Sent in two pieces, a moment apart: the number arrives split.
            const std::size_t half = sent.size() / 2;
            // For "2\n" the half is 1, so "2" goes first and the newline after the pause. A
            // one-byte input has a half of 0: the first write is empty and the second carries it
            // all.
            write_all(connection.get(), std::string_view(sent).substr(0, half));
            std::this_thread::sleep_for(20ms);
            write_all(connection.get(), std::string_view(sent).substr(half));
            // Only the sending side is closed, so the answer can still be read.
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
        // One mebibyte of sevens, sent 64 times over, so that the whole input is never held in
        // memory here.
        const std::string digits(std::size_t{1} << 20U, '7');
        for (int mebibyte = 0; mebibyte < 64; ++mebibyte) {
            write_all(connection.get(), digits);
        }
        shutdown(connection.get(), SHUT_WR);
        const until_closed got = read_until_closed(connection.get());
        flood_received += got.received;
        // The way the connection ends matters as much as the text: a TCP socket closed with input
        // still unread commonly resets the connection, which can cost the client an answer already
        // sent.
        flood_ended_cleanly = got.how == ending::clean;
    });
    // A client that half-closes right after its number.
    std::string half_closed_received;
    clients.emplace_back([&] {
        const descriptor connection = connect_from(loopback_host(3), port);
        half_closed_received = read_count(connection.get(), expected::opening.size());
        all_at_the_prompt.arrive_and_wait();
        // No newline follows, so it is the end of input that completes the number; the answer must
        // be the one "2\n" gets.
        write_all(connection.get(), "2");
        shutdown(connection.get(), SHUT_WR);
        half_closed_received += read_until_closed(connection.get()).received;
    });
    // Once this returns, every client has finished reading its greeting, and the 200 ordinary ones
    // still have at least a 20 ms pause ahead of them. The look for child processes therefore
    // comes while sessions are in progress.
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
    // The list is completed before any thread starts, because the threads keep references to its
    // elements and a later `push_back` could move them.
    std::vector<player> players;
    for (std::size_t n = 0; n < player_addresses.size(); ++n) {
        player joining;
        joining.from = player_addresses[n];
        // Headers pair with addresses by position. An address without one gets an empty header and
        // sends nothing ahead of its number.
        joining.header = n < player_headers.size() ? player_headers[n] : std::string();
        players.push_back(joining);
    }
    std::vector<std::thread> threads;
    for (player& p : players) {
        threads.emplace_back([&p, port] {
            // The clock starts before connecting, so the 2 s allowed cover the connection, the
            // header and the greeting together. The separate 2 s limits on connecting and reading
            // could otherwise add up to about 4 s.
            const auto begun = steady::now();
            const descriptor connection = connect_from(p.from, port, 2s);
            write_all(connection.get(), p.header);
            p.greeting = read_count(connection.get(), expected::opening.size(), 2s);
            p.greeted_after = steady::now() - begun;
            // The session sits idle for this second with the flood still pressing, which is when a
            // server making room might close the wrong connection.
            std::this_thread::sleep_for(1s);
            write_all(connection.get(), "2\n");
            shutdown(connection.get(), SHUT_WR);
            p.answer = read_until_closed(connection.get(), 3s);
        });
        // Ten players join over about 200 ms, yet all overlap, since each stays for at least a
        // second.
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
// is taken, and the flood keeps them so, connecting again at once; false
// when that never came.
bool filled_by(const flood& attack) {
    // The count is read once more after the loop, so a hundredth closing that comes just as the 5
    // s run out still counts.
    const auto begun = steady::now();
    while (attack.closed_by_server() < 100 && steady::now() - begun < 5s) {
        std::this_thread::sleep_for(10ms);
    }
    return attack.closed_by_server() >= 100;
}

// Gives lower-case digits without prefix or padding, as an IPv6 group takes them: 16 becomes "10"
// and 65520 becomes "fff0".
std::string in_hex(int number) {
    std::ostringstream text;
    text << std::hex << number;
    return text.str();
}

class under_attack : public served {
protected:
    // This override replaces the base fixture's `SetUp`, so it has to call it itself, after the
    // descriptor limit has been dealt with.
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
    ASSERT_TRUE(filled_by(attack)) << "the flood never filled the table";
    expect_players_served_through(port, {}, made(10, [](int n) { return "127." + std::to_string(20 + n) + ".0.1"; }));
    attack.stop();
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
    ASSERT_TRUE(filled_by(attack)) << "the flood never filled the table";
    // These players come one after another and to the other port. Connecting and being greeted
    // must together take less than 1 s, whatever the longer connection limit allows.
    for (int player = 0; player < 10; ++player) {
        const auto begun = steady::now();
        const descriptor connection = connect_from("127." + std::to_string(220 + player) + ".0.1", quiet, 2s);
        EXPECT_EQ(read_count(connection.get(), expected::opening.size(), 1s), expected::opening) << player;
        EXPECT_LT(steady::now() - begun, 1s) << player;
        EXPECT_EQ(finish_session(connection.get(), "1\n"), expected::norway) << player;
    }
    attack.stop();
}

TEST_F(under_attack, one_ipv6_48_behind_a_balancer_spread_over_its_64s_loses_its_own_sessions) {
    start({.arguments = {"--proxy-from=127.0.0.0/8"}, .hard_limits = {{RLIMIT_NOFILE, 1030}}});
    flood attack(
        port, made(4096, [](int n) {
            // The fourth group goes up in steps of 16, from 0 to fff0, so each identity has its
            // own /64 within 2001:db8:1::/48. The TCP connections themselves come from only 200
            // loopback hosts.
            return flood_identity{loopback_host(1 + n % 200), proxy_v2_header("2001:db8:1:" + in_hex(n * 16) + "::1")};
        }));
    ASSERT_TRUE(filled_by(attack)) << "the flood never filled the table";
    expect_players_served_through(port,
                                  made(10,
                                       [](int n) {
                                           return proxy_v2_header(n < 5 ? "2001:db8:" + std::to_string(2 + n) + "::7"
                                                                        : "198.51.100." + std::to_string(n));
                                       }),
                                  made(10, [](int n) { return loopback_host(201 + n); }));
    attack.stop();
    const std::string log = stop_and_check();
    EXPECT_FALSE(lines_with(log, "within 2001:db8::/32, which held").empty()) << log;
}

TEST_F(under_attack, connections_that_never_send_a_header_lose_their_own_places) {
    start({.arguments = {"--proxy-from=127.0.0.0/8"}, .hard_limits = {{RLIMIT_NOFILE, 1030}}});
    // Each sends a header's first byte and no more.
    flood attack(port, made(2048, [](int n) {
                     // The 2048 connections share 200 hosts, about ten to each, and announce no
                     // client address. The players connect from hosts 201 to 210, so their places
                     // are told apart from the flood's even before their headers arrive.
                     return flood_identity{loopback_host(1 + n % 200), a_headers_first_byte};
                 }));
    ASSERT_TRUE(filled_by(attack)) << "the flood never filled the table";
    expect_players_served_through(port,
                                  made(10, [](int n) { return proxy_v2_header("192.0.2." + std::to_string(n + 1)); }),
                                  made(10, [](int n) { return loopback_host(201 + n); }));
    attack.stop();
}

TEST_F(under_attack, a_scrape_is_answered_while_a_flood_holds_every_players_slot) {
    const std::uint16_t metrics_port = free_port();
    start(
        {.arguments = {"--metrics=127.0.0.1:" + std::to_string(metrics_port)}, .hard_limits = {{RLIMIT_NOFILE, 1030}}});
    flood attack(port, made(4096, [](int n) {
                     return flood_identity{"127.3." + std::to_string(n / 256) + "." + std::to_string(n % 256), ""};
                 }));
    ASSERT_TRUE(filled_by(attack)) << "the flood never filled the table";
    // The flood keeps every player's slot taken, as each scrape tells.
    static const std::regex held(R"(\npennonry_connections\{listener="dialogue",phase="awaiting_number"\} (\d+)\n)");
    // Both patterns begin with a newline, so they match only a sample at the start of a line, not
    // the same name within a comment line of the metrics text.
    static const std::regex slots_left(R"(\npennonry_connection_slots (\d+)\n)");
    for (int scrape = 0; scrape < 5; ++scrape) {
        const auto begun = steady::now();
        const descriptor connection = connect_from(loopback_host(9), metrics_port, 1s);
        write_all(connection.get(), "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        const until_closed got = read_until_closed(connection.get(), 1s);
        EXPECT_LT(steady::now() - begun, 1s) << scrape;
        EXPECT_EQ(got.received.rfind("HTTP/1.1 200 OK\r\n", 0), 0U) << scrape;
        // The matches point into `got.received`, which therefore has to stay alive and unchanged
        // until they are compared.
        std::smatch in_table;
        std::smatch in_all;
        ASSERT_TRUE(std::regex_search(got.received, in_table, held) &&
                    std::regex_search(got.received, in_all, slots_left))
            << got.received;
        // Equal figures mean that every slot is held by a connection awaiting its number, so the
        // scrape was answered with no player's slot to spare.
        EXPECT_EQ(in_table[1].str(), in_all[1].str()) << "the players' table was not full";
    }
    attack.stop();
}

}  // namespace
