// Deadlines: each phase of a session has its own, however slowly a client
// sends. These tests wait them out, so they carry the label `deadline`.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "server_fixture.hpp"
#include "websocket_client.hpp"

namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

// Two clients end the linger in different ways: the first by the clock, bracketed between a write
// at about 3 s that must succeed and one past 6 s that must fail, the second by the number of
// bytes it sends.
TEST_F(served, lingering_ends_after_5_seconds_or_a_mebibyte) {
    start();
    // Answered, and then silent without closing: closed about 5 s later.
    const descriptor silent = connect_from(loopback_host(2), port);
    write_all(silent.get(), "3\n");
    const auto answered_at = steady::now();
    EXPECT_EQ(read_to_end(silent.get(), 3000ms), expected::session(expected::andway));
    std::this_thread::sleep_for(3s);
    EXPECT_TRUE(write_all(silent.get(), "still here")) << "closed before its lingering time";
    std::this_thread::sleep_for(3s);
    // The result of this write is ignored on purpose: TCP may accept bytes for a peer that has
    // already closed, and only the reset they draw makes a later write fail. The pause gives that
    // reset time to arrive, so the next write decides.
    write_all(silent.get(), "and now?");
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(write_all(silent.get(), "gone")) << "still open 6 s after its answer";
    EXPECT_LT(steady::now() - answered_at, 8s);

    // Answered, and then sending on and on: closed after a mebibyte.
    const descriptor talker = connect_from(loopback_host(3), port);
    write_all(talker.get(), "1\n");
    EXPECT_EQ(read_to_end(talker.get(), 3000ms), expected::session(expected::norway));
    // A block is 64 KiB, so 16 of them make the mebibyte. The cap of 1000 blocks (62.5 MiB) only
    // ends the loop if the server never closes, and the bound of 200 (12.5 MiB) leaves room for
    // socket buffers on both sides.
    const std::string block(std::size_t{64} << 10U, 'z');
    int blocks = 0;
    while (blocks < 1000 && write_all(talker.get(), block)) {
        ++blocks;
    }
    // A mebibyte read, and at most what the buffers between took besides.
    EXPECT_LT(blocks, 200) << "read on past the bound";
}

TEST_F(served, a_session_without_a_number_is_closed_60_seconds_after_its_accept) {
    start();
    const descriptor dripping = connect_from(loopback_host(2), port);
    const auto accepted = steady::now();
    ASSERT_EQ(read_count(dripping.get(), expected::opening.size()), expected::opening);
    // A blank every second does not put the deadline off.
    bool cut = false;
    // The 70 s cap lets the test end and fail on its checks below when the deadline never comes.
    while (!cut && steady::now() - accepted < 70s) {
        cut = !write_all(dripping.get(), " ");
        // The poll is both the one-second pause between blanks and the watch for the close.
        // Readable must mean the end of the stream (0) or an error (-1), since the opening has
        // already been read in full; a byte here would be output nobody asked for.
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

TEST_F(proxied, a_header_cut_short_or_late_is_refused) {
    // A version 2 header over IPv4 takes at least 28 bytes, 16 fixed and 12 of addresses, so 20
    // bytes stop inside the addresses. The braces close the first connection at once, which ends
    // its header early; the second stays open and has to run out of time.
    start_trusting();
    { const descriptor cut = from_balancer(proxy_v2_header("192.0.2.7").substr(0, 20)); }
    const descriptor late = from_balancer(proxy_v2_header("192.0.2.7").substr(0, 20));
    const auto sent = steady::now();
    // The 8000 ms is only how long the test is willing to wait; the two checks after it hold the
    // close to between 4.5 and 7 s.
    EXPECT_TRUE(closed_at_once(late, 8000ms));
    EXPECT_GE(steady::now() - sent, 4500ms);
    EXPECT_LE(steady::now() - sent, 7s);

    const std::string log = stop_and_check();
    EXPECT_EQ(lines_with(log, "<4>closed a connection from 127.0.0.1: it ended before its PROXY header did").size(), 1U)
        << log;
    EXPECT_EQ(lines_with(log, "its PROXY header was not complete within the time allowed").size(), 1U) << log;
}

TEST_F(served, a_scrape_not_asked_within_5_seconds_is_closed) {
    const std::uint16_t metrics_port = free_port();
    start({.arguments = {"--metrics=127.0.0.1:" + std::to_string(metrics_port)}});
    const descriptor slow = connect_from(loopback_host(2), metrics_port);
    const auto begun = steady::now();
    write_all(slow.get(), "GET /metrics HTTP/1.1\r\n");
    // A byte now and then does not put the deadline off.
    bool still_open = true;
    // The request never gets its blank line, so it stays incomplete while bytes keep arriving
    // every half second. The loop leaves at the first failed write or once the socket is no longer
    // quiet.
    while (still_open && steady::now() - begun < 8s) {
        std::this_thread::sleep_for(500ms);
        still_open = write_all(slow.get(), "X") && stays_quiet(slow.get(), 0ms);
    }
    const until_closed got = read_until_closed(slow.get(), 3s);
    // A reset counts as a close too: the client may have written after the server closed, or left
    // bytes the server had not read.
    EXPECT_TRUE(got.how == ending::clean || got.how == ending::reset) << name_of(got.how);
    EXPECT_EQ(got.received, "");
    EXPECT_GE(steady::now() - begun, 4500ms);
    EXPECT_LE(steady::now() - begun, 7s);
}

// A player in a browser without a number 60 s after its upgrade is told
// why in its close frame, and the metrics count it so.
TEST_F(served, an_idle_player_in_a_browser_is_told_its_time_ran_out) {
    const std::uint16_t web_port = free_port();
    const std::uint16_t metrics_port = free_port();
    // One string serves as listening address, Host and Origin, so the upgrade request names the
    // very host and port it is sent to.
    const std::string host = "127.0.0.1:" + std::to_string(web_port);
    start({.arguments = {"--web=" + host, "--metrics=127.0.0.1:" + std::to_string(metrics_port)}});
    const descriptor idle = connect_from(loopback_host(2), web_port);
    write_all(idle.get(), upgrade_request("/play", host, "http://" + host));
    const auto begun = steady::now();
    const websocket_reply reply = read_websocket_reply(idle.get(), 70s);
    // 1008 is WebSocket's code for a policy violation; the reason text beside it is the same word
    // the metrics use as a label below.
    EXPECT_EQ(reply.close_code(), 1008);
    EXPECT_EQ(reply.close_reason(), "deadline_awaiting_number");
    EXPECT_EQ(reply.data(), expected::opening);
    EXPECT_GE(steady::now() - begun, 59s);
    const descriptor scrape = connect_from(loopback_host(9), metrics_port);
    write_all(scrape.get(), "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    const std::string scraped = read_until_closed(scrape.get()).received;
    // The newlines at both ends pin the whole line: the metric's name must start it, and a count
    // such as 10 or 12 would not match the 1.
    EXPECT_NE(
        scraped.find("\npennonry_connections_closed_total{listener=\"web\",reason=\"deadline_awaiting_number\"} 1\n"),
        std::string::npos)
        << scraped;
}

// Unlike the scrape above, this client sends once and then falls silent, with the blank line that
// would end its head still missing.
TEST_F(served, a_request_head_not_whole_within_5_seconds_is_closed) {
    const std::uint16_t web_port = free_port();
    start({.arguments = {"--web=127.0.0.1:" + std::to_string(web_port)}});
    const descriptor slow = connect_from(loopback_host(2), web_port);
    const auto begun = steady::now();
    write_all(slow.get(), "GET /play HTTP/1.1\r\nHost: 127.0.0.1\r\n");
    const until_closed got = read_until_closed(slow.get(), 8s);
    EXPECT_TRUE(got.how == ending::clean || got.how == ending::reset) << name_of(got.how);
    EXPECT_EQ(got.received, "");
    EXPECT_GE(steady::now() - begun, 4500ms);
    EXPECT_LE(steady::now() - begun, 7s);
}

}  // namespace
