// Fairness: no source holds more than its share, room is made from the
// network holding the most when every slot is taken, and nobody loses a
// place to a connection that is then closed. The floods that test the same
// under load are in under_load_test.cpp, run one at a time.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "server_fixture.hpp"

namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

TEST_F(served, one_source_holds_at_most_16_sessions_while_another_is_served) {
    start();
    std::vector<descriptor> held;
    held.reserve(40);
    for (int n = 0; n < 40; ++n) {
        held.push_back(connect_from(loopback_host(2), port));
    }
    std::vector<const descriptor*> prompted;
    int closed = 0;
    for (const descriptor& connection : held) {
        const std::string greeting = read_count(connection.get(), expected::opening.size(), 2000ms);
        if (greeting == expected::opening) {
            prompted.push_back(&connection);
        }
        closed += greeting.empty() && closed_at_once(connection) ? 1 : 0;
    }
    EXPECT_EQ(prompted.size(), 16U);
    EXPECT_EQ(closed, 24);
    EXPECT_EQ(session(loopback_host(3), "1\n"), expected::session(expected::norway));

    // Answered and lingering, the held sessions no longer count: the source
    // is served again at once. Their answers read first, so that the server
    // has taken their numbers before it sees the newcomer.
    for (const descriptor* connection : prompted) {
        write_all(connection->get(), "2\n");
        EXPECT_EQ(read_count(connection->get(), expected::xorway.size()), expected::xorway);
    }
    EXPECT_EQ(session(loopback_host(2), "3\n"), expected::session(expected::andway));
    held.clear();

    const std::string log = stop_and_check();
    const std::vector<std::string> first = lines_with(log, "<5>closed a connection from 127.0.0.2 at once");
    EXPECT_EQ(first.size(), 1U) << log;
}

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
    // Untrusted peers, though they send a header; and, their headers
    // already there when they are accepted (the server held still
    // meanwhile), a header refused and one for the client at its limit.
    for (int n = 0; n < 5; ++n) {
        const descriptor stranger = connect_from(loopback_host(2), port);
        write_all(stranger.get(), proxy_v2_header("192.0.2.1"));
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

TEST_F(proxied, half_a_header_takes_no_known_sessions_place_a_whole_one_sent_late_does) {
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
    // A whole header that comes a moment after its connection opened, as it
    // may over any network, is judged whole: the /16 holding every slot
    // loses its oldest session.
    const descriptor player = from_balancer("");
    std::this_thread::sleep_for(100ms);
    write_all(player.get(), proxy_v2_header("203.0.113.9"));
    EXPECT_EQ(finish_session(player.get(), "2\n"), expected::session(expected::xorway));
    EXPECT_TRUE(closed_at_once(sessions.front())) << "the /16's oldest session still open";
    for (std::size_t n = 1; n < sessions.size(); ++n) {
        EXPECT_EQ(finish_session(sessions[n].get(), "1\n"), expected::norway) << n;
    }
    const std::string log = stop_and_check();
    EXPECT_EQ(
        lines_with(log, "<5>closed a connection from 127.0.0.1 at once: its PROXY header is not yet complete").size(),
        1U)
        << log;
}

TEST_F(proxied, connections_awaiting_their_header_make_room_when_they_are_the_most) {
    start({.arguments = {"--proxy-from=127.0.0.1"}, .hard_limits = {{RLIMIT_NOFILE, 38}}});
    // Sessions of two networks, 8 each, then connections that send no
    // more than a header's first byte, more of them than either network
    // holds, fill the slots.
    ASSERT_GE(slots, 30) << start_line;
    std::vector<descriptor> sessions;
    for (int n = 0; n < 16; ++n) {
        sessions.push_back(from_balancer(proxy_v2_header(n < 8 ? "192.0.2.1" : "198.51.100.1")));
        ASSERT_EQ(read_count(sessions.back().get(), expected::opening.size()), expected::opening);
    }
    std::vector<descriptor> silent;
    for (int n = 16; n < slots; ++n) {
        silent.push_back(awaiting_its_header());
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

TEST_F(proxied, a_network_holding_more_than_those_not_yet_known_makes_room_for_them) {
    start({.arguments = {"--proxy-from=127.0.0.1"}, .hard_limits = {{RLIMIT_NOFILE, 38}}});
    ASSERT_GE(slots, 28) << start_line;
    // 20 sessions of one /16, then a few connections that send no more
    // than a header's first byte: the /16 holds the most.
    std::vector<descriptor> sessions =
        made(20, [this](int n) { return from_balancer(proxy_v2_header("198.51.100." + std::to_string(n + 1))); });
    for (const descriptor& connection : sessions) {
        ASSERT_EQ(read_count(connection.get(), expected::opening.size()), expected::opening);
    }
    std::vector<descriptor> silent = made(slots - 20, [this](int) { return awaiting_its_header(); });
    std::this_thread::sleep_for(100ms);
    // Its header already there when it is accepted (the server held still
    // meanwhile): the newcomer is known at once.
    kill(server, SIGSTOP);
    const descriptor newcomer = from_balancer(proxy_v2_header("203.0.113.9"));
    std::this_thread::sleep_for(50ms);
    kill(server, SIGCONT);
    ASSERT_EQ(read_count(newcomer.get(), expected::opening.size(), 2000ms), expected::opening);
    EXPECT_TRUE(closed_at_once(sessions.front())) << "the /16's oldest session still open";
    for (std::size_t n = 1; n < sessions.size(); ++n) {
        EXPECT_EQ(finish_session(sessions[n].get(), "3\n"), expected::andway) << n;
    }
    for (const descriptor& connection : silent) {
        EXPECT_TRUE(stays_open(connection)) << "a connection not yet known lost its place";
    }
    EXPECT_EQ(finish_session(newcomer.get(), "1\n"), expected::norway);
    silent.clear();
    const std::string log = stop_and_check();
    EXPECT_EQ(lines_with(log,
                         "closed the oldest session of 198.51.100.1, which held 1, within 198.51.0.0/16, which "
                         "held 20, to make room")
                  .size(),
              1U)
        << log;
}

TEST(unix_domain, its_clients_share_no_source_with_any_address) {
    const std::string path =
        (std::filesystem::temp_directory_path() / ("pennonry-beside-" + std::to_string(getpid()))).string();
    std::filesystem::remove(path);
    const descriptor listener = listen_on_unix(path);
    const std::uint16_t port = free_port();
    pipe_ends errors = make_pipe();
    const pid_t server = launch(pennonryd_executable, {.input = listener.get(),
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

}  // namespace
