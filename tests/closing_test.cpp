// How a connection ends: a client that has said all it will (it shut its
// sending side) is still reading, so it gets its whole answer, however
// slowly it takes it, and then the server closes at once; every byte a
// client sends is read before such a close, an urgent one among them, so
// that no reset can follow the answer; and a lone session whose client has
// ended costs no lingering close at all.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "exchanges.hpp"
#include "server_fixture.hpp"
#include "websocket_client.hpp"

namespace {

using namespace std::chrono_literals;

// A server whose web and metrics listeners are handed over with the
// smallest send buffer, which every connection accepted on them takes:
// an answer of a few KiB waits for room to be written.
class with_small_windows : public served {
protected:
    void start_small() {
        for (descriptor* one : {&web_listener, &metrics_listener}) {
            std::uint16_t& its_port = one == &web_listener ? web_port : metrics_port;
            *one = listen_on_loopback(its_port);
            const int smallest = 1;
            setsockopt(one->get(), SOL_SOCKET, SO_SNDBUF, &smallest, sizeof smallest);
        }
        start({.handed_over = {web_listener.get(), metrics_listener.get()}, .handed_names = {"web", "metrics"}});
    }

    // Sends `request` from a client with the smallest receive buffer, then
    // its end, and waits until the server has begun its answer and waits
    // for room to write the rest; then reads to the end.
    [[nodiscard]] until_closed half_closed(std::uint16_t on_port, const std::string& request) const {
        const descriptor connection = connect_with_smallest_window(on_port);
        EXPECT_GE(connection.get(), 0);
        const std::uint16_t client_port = local_port_of(connection.get());
        write_all(connection.get(), request);
        shutdown(connection.get(), SHUT_WR);
        EXPECT_TRUE(comes_to_pass(
            [&] { return queues_of(on_port, client_port).unacknowledged > 0 && waits_for_events(server); }));
        return read_until_closed(connection.get(), 5000ms);
    }

    descriptor web_listener;
    descriptor metrics_listener;
    std::uint16_t web_port = 0;
    std::uint16_t metrics_port = 0;
};

// The length its head announces, and the body that came.
std::pair<std::size_t, std::size_t> announced_and_sent(const std::string& answer) {
    static const std::regex length(R"(\r\nContent-Length: (\d+)\r\n)");
    std::smatch found;
    const std::size_t head_end = answer.find("\r\n\r\n");
    if (head_end == std::string::npos || !std::regex_search(answer, found, length)) {
        return {1, 0};
    }
    return {std::stoul(found[1]), answer.size() - head_end - 4};
}

TEST_F(with_small_windows, a_client_that_has_said_all_it_will_gets_the_whole_answer_counted_answered) {
    start_small();
    const std::string host = "127.0.0.1:" + std::to_string(web_port);
    struct asked {
        std::string what;
        std::uint16_t port;
        std::string request;
    };
    const std::vector<asked> requests = {
        {"the scrape", metrics_port, "GET /metrics HTTP/1.0\r\n\r\n"},
        {"the page", web_port, "GET / HTTP/1.1\r\nHost: " + host + "\r\n\r\n"},
    };
    for (const asked& one : requests) {
        const until_closed got = half_closed(one.port, one.request);
        EXPECT_EQ(got.how, ending::clean) << one.what;
        const auto [announced, sent] = announced_and_sent(got.received);
        EXPECT_GT(announced, 4096U) << one.what << ": small enough to go at once";
        EXPECT_EQ(sent, announced) << one.what;
    }
    // A player in a browser whose pongs, unread, have filled the window,
    // shuts its side after its number.
    const descriptor player = connect_with_smallest_window(web_port);
    const std::uint16_t player_port = local_port_of(player.get());
    const auto taken = [&] { return queues_of(web_port, player_port).unread == 0 && waits_for_events(server); };
    write_all(player.get(), upgrade_request("/play", host, "http://" + host));
    ASSERT_TRUE(comes_to_pass(taken));
    for (int ping = 0; ping < 60; ++ping) {
        write_all(player.get(), client_frame(0x9, std::string(125, 'p')));
        ASSERT_TRUE(comes_to_pass(taken)) << ping;
    }
    write_all(player.get(), framed("1\n", framing::one_frame));
    shutdown(player.get(), SHUT_WR);
    const websocket_reply reply = read_websocket_reply(player.get(), 5000ms);
    EXPECT_EQ(reply.how, ending::clean);
    EXPECT_EQ(reply.data(), expected::session(expected::norway));
    EXPECT_EQ(reply.close_code(), 1000);

    const descriptor scraping = connect_from(loopback_host(9), metrics_port);
    write_all(scraping.get(), "GET /metrics HTTP/1.0\r\n\r\n");
    const std::string counts = read_until_closed(scraping.get(), 5000ms).received;
    for (const std::string_view series : {"pennonry_connections_closed_total{listener=\"web\",reason=\"answered\"} 2\n",
                                          "pennonry_connections_closed_total{listener=\"metrics\",reason=\"answered\"} "
                                          "1\n"}) {
        EXPECT_NE(counts.find(series), std::string::npos) << series << counts;
    }
    EXPECT_EQ(counts.find("reason=\"peer_gone\"} 1"), std::string::npos) << counts;
}

// An urgent byte in the middle of what a client sends after its number:
// recv(2) stops at the urgent mark, so what comes before it is not all
// there is, though the client has ended.
TEST_F(served, an_urgent_byte_is_read_with_the_rest_before_the_close) {
    start();
    int resets = 0;
    int exact = 0;
    for (int session = 0; session < 200; ++session) {
        const descriptor connection = connect_from(loopback_host(2 + session % 100), port);
        write_all(connection.get(), "1\n0123456789");
        send(connection.get(), "!", 1, MSG_OOB);
        write_all(connection.get(), "0123456789");
        shutdown(connection.get(), SHUT_WR);
        const until_closed got = read_until_closed(connection.get(), 5000ms);
        resets += got.how == ending::reset ? 1 : 0;
        exact += got.how == ending::clean && got.received == expected::session(expected::norway) ? 1 : 0;
    }
    EXPECT_EQ(resets, 0);
    EXPECT_EQ(exact, 200);
    // The urgent byte is input like any other: a number sent so is read.
    const descriptor urgent = connect_from(loopback_host(2), port);
    write_all(urgent.get(), " ");
    send(urgent.get(), "3", 1, MSG_OOB);
    write_all(urgent.get(), "\n");
    shutdown(urgent.get(), SHUT_WR);
    EXPECT_EQ(read_to_end(urgent.get()), expected::session(expected::andway));
}

// The calls the server makes for one session of a lone client that sends
// its number and ends, counted by strace attached to the server.
std::map<std::string, int> calls_of_a_lone_session(pid_t server, std::uint16_t port) {
    // Its trace comes on its standard error, after the line that says it
    // has attached.
    pipe_ends told = make_pipe();
    const pid_t tracer =
        launch("/usr/bin/strace", {.errors = told.write_end.get(), .arguments = {"-p", std::to_string(server)}});
    told.write_end.reset();
    std::string attached;
    EXPECT_TRUE(comes_to_pass([&] {
        attached += read_count(told.read_end.get(), 256, 10ms);
        return attached.find("attached") != std::string::npos;
    })) << attached;
    // Corked, the number waits in the client's queue and its end rides on
    // the same segment: the server never sees one without the other,
    // however the two processes share the processors.
    const descriptor connection = connect_from(loopback_host(2), port);
    const int on = 1;
    setsockopt(connection.get(), IPPROTO_TCP, TCP_CORK, &on, sizeof on);
    write_all(connection.get(), "1\n");
    shutdown(connection.get(), SHUT_WR);
    const until_closed got = read_until_closed(connection.get(), 5000ms);
    EXPECT_EQ(got.how, ending::clean);
    EXPECT_EQ(got.received, expected::session(expected::norway));
    EXPECT_TRUE(comes_to_pass([server] { return waits_for_events(server); }));
    kill(tracer, SIGINT);
    wait_for(tracer);
    std::map<std::string, int> calls;
    std::istringstream lines(attached + read_to_end(told.read_end.get()));
    static const std::regex call(R"(^([a-z_0-9]+)\()");
    std::smatch found;
    for (std::string line; std::getline(lines, line);) {
        if (std::regex_search(line, found, call)) {
            ++calls[found[1]];
        }
    }
    return calls;
}

TEST_F(served, a_lone_client_that_has_ended_is_closed_after_its_answer_without_lingering) {
    if (access("/usr/bin/strace", X_OK) != 0) {
        GTEST_SKIP() << "strace is not installed";
    }
    start();
    std::map<std::string, int> calls = calls_of_a_lone_session(server, port);
    std::string told;
    int beside_waits = 0;
    for (const auto& [name, count] : calls) {
        told += name + " " + std::to_string(count) + "; ";
        beside_waits += name == "epoll_wait" || name == "restart_syscall" ? 0 : count;
    }
    EXPECT_EQ(calls["shutdown"], 0) << told;
    EXPECT_EQ(calls["close"], 1) << told;
    // accept4, the opening, the registration, the read, the answer, the close.
    EXPECT_LE(beside_waits, 6) << told;
}

}  // namespace
