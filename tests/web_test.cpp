// Playing in a browser: the page, and the dialogue over a WebSocket on a web
// listener, byte for byte what a console run writes, in the same table as
// every other player; and the requests and frames it refuses.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <linux/sockios.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <csignal>

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "exchanges.hpp"
#include "server_fixture.hpp"
#include "websocket_client.hpp"

namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

constexpr std::uint16_t close_normal_code = 1000;
// These are the bare opcodes as the frame parser reports them. On the wire the first byte also
// carries the FIN bit, so an unfragmented ping starts with 0x89, a pong with 0x8a and a close with
// 0x88, which is why the literals below differ from these values.
constexpr std::uint8_t ping_opcode = 0x9;
constexpr std::uint8_t pong_opcode = 0xA;
constexpr std::uint8_t close_opcode = 0x8;

// What the server writes on a WebSocket until the client's number: the
// handshake's answer to RFC 6455's example key, and the opening in a frame.
std::string handshake_and_opening() {
    const std::string opening(expected::opening);
    // The frame is built by hand as RFC 6455 lays it out: 0x81 is a final text frame, and a
    // server's frame has no mask. Up to 125 bytes the length fits the second byte; above that the
    // byte is 126 and two bytes follow, high one first. An opening of 300 bytes would give 126,
    // 0x01, 0x2c. This form holds up to 65535 bytes.
    return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
           std::string(example_accept) + "\r\n\r\n" +
           (opening.size() <= 125 ? std::string{'\x81', static_cast<char>(opening.size())}
                                  : std::string{'\x81', 126, static_cast<char>(opening.size() >> 8U),
                                                static_cast<char>(opening.size() & 0xffU)}) +
           opening;
}

// A pong as the server sends it.
std::string pong_of(std::string_view payload) {
    // One length byte is enough, since a control frame may carry at most 125 bytes. A payload of
    // "AAAA" gives 0x8a, 0x04 and the four letters.
    return std::string{'\x8a', static_cast<char>(payload.size())} + std::string(payload);
}

// The fixture for a server with a web listener beside the TCP one. A test calls start_web() first,
// because asking() needs web_port and played() also needs host. Tests that must look at the bytes
// as they come use asking() and read for themselves; the others let played() run a whole session
// and parse the reply.
class played_on_the_web : public served {
protected:
    // The setup is taken by value, so arguments a test has put in it, such as an allowed origin,
    // are kept and the listener's own option is added after them.
    void start_web(child_setup setup = {}) {
        web_port = free_port();
        host = "127.0.0.1:" + std::to_string(web_port);
        setup.arguments.push_back("--web=127.0.0.1:" + std::to_string(web_port));
        start(setup);
    }

    // A connection to the web listener from `from`, `sent` written.
    [[nodiscard]] descriptor asking(const std::string& sent, std::string_view from = "127.0.0.2") const {
        // The source address matters: the server counts sessions by source, so a test chooses
        // `from` to share a source or to keep out of another's count. The caller owns the
        // connection, which stays open until the descriptor goes.
        descriptor connection = connect_from(from, web_port);
        write_all(connection.get(), sent);
        return connection;
    }

    // The frames go out in the same write as the upgrade request, without waiting for the 101, so
    // the server has to keep the bytes that follow the request's head and read them as frames. The
    // reply is read to its end, so the frames given should bring the session to a close.
    [[nodiscard]] websocket_reply played(const std::string& frames, std::string_view from = "127.0.0.2") const {
        const descriptor connection = asking(upgrade_request("/play", host, "http://" + host) + frames, from);
        return read_websocket_reply(connection.get());
    }

    std::uint16_t web_port = 0;
    // Used both as the Host field and, after a scheme, as the Origin, so the two agree unless a
    // test makes them differ.
    std::string host;
};

TEST_F(played_on_the_web, the_page_is_small_self_contained_and_strict) {
    start_web();
    const descriptor connection = asking("GET / HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
    const until_closed got = read_until_closed(connection.get());
    const std::size_t head_end = got.received.find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos);
    // The last field's line end is kept in the head. Each search below begins and ends with a line
    // end, so it matches a whole field line, the last one included.
    const std::string head = got.received.substr(0, head_end + 2);
    const std::string page = got.received.substr(head_end + 4);
    EXPECT_EQ(head.rfind("HTTP/1.1 200 OK\r\n", 0), 0U) << head;
    EXPECT_NE(head.find("\r\nContent-Type: text/html; charset=utf-8\r\n"), std::string::npos) << head;
    // The length announced is checked against the bytes that came before the connection closed, so
    // a page cut short fails here.
    EXPECT_NE(head.find("\r\nContent-Length: " + std::to_string(page.size()) + "\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("\r\nContent-Security-Policy: default-src 'none'; "), std::string::npos) << head;
    EXPECT_NE(head.find("\r\nX-Content-Type-Options: nosniff\r\n"), std::string::npos) << head;
    EXPECT_LE(page.size(), 64U * 1024U);
    EXPECT_EQ(page.rfind("<!DOCTYPE html>", 0), 0U);
    // Nothing loaded from anywhere: no source, no link, no other origin.
    for (const std::string_view loads : {"src=", "href=", "://", "@import", "url("}) {
        // The search is for plain text, so even an address in a comment or a script of the page
        // would fail it: "://" is found in any absolute URL, a WebSocket one too.
        EXPECT_EQ(page.find(loads), std::string::npos) << loads;
    }
    // HEAD: the same head, no page.
    const descriptor headed = asking("HEAD / HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
    // The comparison runs through the blank line, so Content-Length must still give the page's
    // size although no page follows, and any field that differs between the two answers fails it.
    EXPECT_EQ(read_until_closed(headed.get()).received, got.received.substr(0, head_end + 4));
}

TEST_F(played_on_the_web, the_handshake_answers_rfc_6455s_example) {
    start_web();
    // A complete line is played as well, so that the session ends by itself and the reply can be
    // read to its close.
    const websocket_reply reply = played(framed("1\n", framing::one_frame));
    EXPECT_EQ(reply.status_line, "HTTP/1.1 101 Switching Protocols");
    EXPECT_NE(reply.head.find("\r\nSec-WebSocket-Accept: " + std::string(example_accept)), std::string::npos)
        << reply.head;
    EXPECT_NE(reply.head.find("\r\nUpgrade: websocket"), std::string::npos);
}

TEST_F(played_on_the_web, frames_carry_exactly_what_a_console_run_writes_then_close_1000) {
    start_web();
    struct input_case {
        std::string input;
        std::string_view answer;
    };
    // Beside the plain choices, the table has a line that is no number and one with leading blanks
    // and a plus sign, "  +2", which must count as 2.
    const std::vector<input_case> inputs = {
        {"1\n", expected::norway}, {"2\n", expected::xorway},    {"3\n", expected::andway},
        {"x\n", expected::rebuke}, {"  +2\n", expected::xorway},
    };
    for (const input_case& c : inputs) {
        // How the bytes are cut into frames must not show in the answer: the server has to find
        // the line by its newline, not by a frame's end. Five inputs in three framings make
        // fifteen sessions.
        for (const framing how : {framing::one_frame, framing::a_frame_a_byte, framing::three_fragments}) {
            SCOPED_TRACE(c.input + " in framing " + std::to_string(static_cast<int>(how)));
            const websocket_reply reply = played(framed(c.input, how));
            EXPECT_EQ(reply.status_line, "HTTP/1.1 101 Switching Protocols");
            EXPECT_TRUE(reply.frames_whole);
            EXPECT_EQ(reply.data(), expected::session(c.answer));
            EXPECT_EQ(reply.close_code(), close_normal_code);
            // This has to stop the test, since back() on an empty vector is undefined.
            ASSERT_FALSE(reply.frames.empty());
            EXPECT_EQ(reply.frames.back().opcode, 0x8) << "the close frame comes last";
            EXPECT_EQ(reply.how, ending::clean);
        }
    }
}

TEST_F(played_on_the_web, a_ping_gets_its_pong_and_the_session_goes_on) {
    start_web();
    // The ping goes before the line, because the line's answer ends the session.
    const websocket_reply reply = played(client_frame(0x9, "anyone?") + framed("3\n", framing::one_frame));
    bool ponged = false;
    for (const server_frame& frame : reply.frames) {
        ponged = ponged || (frame.opcode == 0xA && frame.payload == "anyone?");
    }
    EXPECT_TRUE(ponged);
    // The data must be the plain session, so the pong's payload may not leak into it.
    EXPECT_EQ(reply.data(), expected::session(expected::andway));
}

TEST_F(played_on_the_web, a_pong_carries_its_own_pings_payload_whole_however_the_reads_fall) {
    start_web();
    const descriptor connection = asking(upgrade_request("/play", host, "http://" + host));
    // Exactly the handshake and the opening are read off first, so that the next bytes read can
    // only be the pong.
    ASSERT_EQ(read_count(connection.get(), handshake_and_opening().size(), 2000ms), handshake_and_opening());
    // One read holds a whole ping and the first bytes of the next one's
    // payload; then the rest of it comes.
    const std::string second = client_frame(ping_opcode, "BBBBBB");
    // The second ping is 12 bytes long: 2 of header, 4 of mask and 6 of payload. Without its last
    // 3 bytes the server gets the header, the mask and "BBB", and must hold these while it answers
    // the first ping.
    ASSERT_TRUE(write_all(connection.get(), client_frame(ping_opcode, "AAAA") + second.substr(0, second.size() - 3)));
    EXPECT_EQ(read_count(connection.get(), pong_of("AAAA").size(), 2000ms), pong_of("AAAA"));
    // The rest is sent only after the first pong has been read, so it surely reaches the server in
    // a later read, and unmasking has to go on at the fourth payload byte.
    ASSERT_TRUE(write_all(connection.get(), second.substr(second.size() - 3)));
    EXPECT_EQ(read_count(connection.get(), pong_of("BBBBBB").size(), 2000ms), pong_of("BBBBBB"));
    ASSERT_TRUE(write_all(connection.get(), framed("3\n", framing::one_frame)));
    const std::string answer(expected::andway);
    // The longer length form is written without a test, so this holds only while the answer is
    // between 126 and 65535 bytes long.
    const std::string answer_frame =
        std::string{'\x81', 126, static_cast<char>(answer.size() >> 8U), static_cast<char>(answer.size() & 0xffU)} +
        answer;
    // The close frame's length 0x0a is 10: two bytes of code, 0x03e8 for 1000, and the eight
    // letters of "answered". The literal is split because the "a" would otherwise be read as one
    // more hex digit of the escape before it.
    EXPECT_EQ(read_to_end(connection.get()), answer_frame + "\x88\x0a\x03\xe8" + "answered");
}

// The answer waits for room to be written; then, in one turn of the
// server's loop, room comes and so does a ping. The answer is finished and
// counted once, and nothing follows the close frame.
TEST_F(played_on_the_web, once_its_close_frame_is_out_a_session_sends_and_counts_nothing_more) {
    std::uint16_t web_port_handed = 0;
    // The test opens the listener itself and hands it to the server, because the send buffer is
    // set on the listening socket and the connections accepted from it inherit the size. The
    // kernel raises the 1 to its own minimum.
    const descriptor web_listener = listen_on_loopback(web_port_handed);
    const int smallest = 1;
    setsockopt(web_listener.get(), SOL_SOCKET, SO_SNDBUF, &smallest, sizeof smallest);
    start({.handed_over = {web_listener.get()}, .handed_names = {"web"}});
    const std::string own_host = "127.0.0.1:" + std::to_string(web_port_handed);
    descriptor connection = connect_with_smallest_window(web_port_handed);
    ASSERT_GE(connection.get(), 0);
    const std::uint16_t client_port = local_port_of(connection.get());
    // All that was written has gone out, the server has read it and waits
    // for what comes next.
    const auto taken = [&] {
        // The three checks follow the bytes along their way: out of the client's kernel, out of
        // the server's receive queue, and handled, with the server back waiting for events.
        // Without all three, the next frame could be read together with the one before.
        int unsent = -1;
        return ioctl(connection.get(), SIOCOUTQNSD, &unsent) == 0 && unsent == 0 &&
               queues_of(web_port_handed, client_port).unread == 0 && waits_for_events(server);
    };
    ASSERT_TRUE(write_all(connection.get(), upgrade_request("/play", own_host, "http://" + own_host)));
    ASSERT_TRUE(comes_to_pass(taken));
    // Pings, one at a time, each read alone: their pongs fill the send
    // buffer, which the client never empties, and more output waits.
    for (int ping = 0; ping < 60; ++ping) {
        // 125 bytes is the most a ping may carry, so each pong takes 127 bytes and sixty of them
        // 7620, more than the two smallest buffers are meant to hold.
        ASSERT_TRUE(write_all(connection.get(), client_frame(ping_opcode, std::string(125, 'p'))));
        ASSERT_TRUE(comes_to_pass(taken)) << ping;
    }
    ASSERT_TRUE(write_all(connection.get(), framed("2\n", framing::one_frame)));
    ASSERT_TRUE(comes_to_pass(taken));
    // With the server stopped, a ping comes and its output is taken: both
    // wait for it in the same turn.
    kill(server, SIGSTOP);
    // A signal takes effect in its own time; a ping sent before the server has really stopped
    // could be handled in a turn of its own.
    ASSERT_TRUE(comes_to_pass([&] { return is_stopped(server); }));
    ASSERT_TRUE(write_all(connection.get(), client_frame(ping_opcode, "after")));
    until_closed got;
    ASSERT_TRUE(comes_to_pass([&] {
        // The kernel goes on sending what is already in the stopped server's send buffer, so
        // reading here empties it and makes room. What the server still holds in its own memory
        // stays there. The bytes are kept, as they are the first part of the stream judged below.
        got.received += read_count(connection.get(), 65536, 10ms);
        return queues_of(web_port_handed, client_port).unacknowledged == 0;
    })) << "the server's output was never taken";
    // This checks that the scene was set: a close frame already among these bytes would mean no
    // output was left waiting, and the rest of the test would prove nothing.
    const websocket_reply before = websocket_reply_of(got);
    ASSERT_TRUE(std::none_of(before.frames.begin(), before.frames.end(), [](const server_frame& frame) {
        return frame.opcode == close_opcode;
    })) << "the whole output went out before the server was stopped: nothing waited for room";
    kill(server, SIGCONT);
    const until_closed rest = read_until_closed(connection.get(), 5000ms);
    // Both parts are joined before parsing, because a frame may begin in the first and end in the
    // second.
    got.received += rest.received;
    got.how = rest.how;
    const websocket_reply reply = websocket_reply_of(got);
    EXPECT_TRUE(reply.frames_whole);
    EXPECT_EQ(reply.how, ending::clean);
    // The comparison is exact, so an answer written twice fails as surely as one cut short.
    EXPECT_EQ(reply.data(), expected::session(expected::xorway));
    ASSERT_FALSE(reply.frames.empty());
    EXPECT_EQ(reply.frames.back().opcode, close_opcode) << "a frame after the close frame";
    for (const server_frame& frame : reply.frames) {
        // Comparing addresses picks out the last frame itself, so a second close frame earlier in
        // the stream would not pass as the last one.
        EXPECT_TRUE(frame.opcode == pong_opcode || &frame == &reply.frames.back() || frame.opcode == 0x1)
            << "frame " << static_cast<int>(frame.opcode);
    }
    connection.reset();
    const std::string log = stop_and_check();
    // The session's end must be counted a single time: counted again, the log would not say 1.
    EXPECT_EQ(lines_with(log, "<6>stopped after serving 1 session").size(), 1U) << log;
}

TEST_F(played_on_the_web, bytes_past_ascii_in_a_fields_value_are_taken_as_http_allows) {
    start_web();
    // The first value is valid UTF-8 and the second, 0xff 0x80, is not; HTTP allows any byte from
    // 0x80 up in a field's value, so both must pass.
    const std::string cookie = "Cookie: name=\xc3\x96lfarbe \xe2\x9c\x93; other=\xff\x80\r\n";
    const descriptor page = asking("GET / HTTP/1.1\r\nHost: " + host + "\r\n" + cookie + "\r\n");
    const until_closed got = read_until_closed(page.get());
    EXPECT_EQ(got.received.substr(0, got.received.find("\r\n")), "HTTP/1.1 200 OK");
    // The cookie is put in right after the request line, whose length gives the place; this relies
    // on upgrade_request() starting with exactly that line.
    const descriptor play = asking(upgrade_request("/play", host, "http://" + host)
                                       .insert(std::string_view("GET /play HTTP/1.1\r\n").size(), cookie) +
                                   framed("1\n", framing::one_frame));
    EXPECT_EQ(read_websocket_reply(play.get()).data(), expected::session(expected::norway));
}

TEST_F(played_on_the_web, what_breaks_the_protocol_is_refused_and_it_serves_on) {
    start_web();
    struct broken {
        std::string name;
        std::string frames;
        std::uint16_t code;
    };
    // 1002 stands for a broken protocol and 1007 for text that is not UTF-8. By hand, 0x83 is a
    // final frame of reserved opcode 3, and 0x81 a mask bit with length 1, followed by the mask
    // "abcd" and one byte. The close codes 0x03e7 and 0x03ed are 999 and 1005, which may not be
    // sent. In the last case 0xe2 0x82 starts a character that "(" in the next fragment cannot
    // finish.
    const std::vector<broken> frames = {
        {"unmasked", client_frame(0x1, "2\n", true, false), 1002},
        {"a reserved opcode", std::string("\x83\x81") + "abcd" + "x", 1002},
        {"a control frame of 126 bytes", client_frame(0x9, std::string(126, 'p')), 1002},
        {"a close with a 1-byte body", client_frame(0x8, "\x03"), 1002},
        {"a close with a code no peer sends", client_frame(0x8, "\x03\xe7"), 1002},
        {"a close with code 1005", client_frame(0x8, "\x03\xed"), 1002},
        {"a close whose reason is not UTF-8", client_frame(0x8, "\x03\xe8\xc3("), 1007},
        {"text that is not UTF-8", client_frame(0x1, "\xff\n"), 1007},
        {"text that stops being UTF-8 across fragments",
         client_frame(0x1, "\xe2\x82", false) + client_frame(0x0, "(\n"), 1007},
    };
    for (const broken& b : frames) {
        const auto begun = steady::now();
        const websocket_reply reply = played(b.frames);
        EXPECT_EQ(reply.close_code(), b.code) << b.name;
        // Only the opening may have come: the unmasked "2" is refused before it is taken as an
        // answer.
        EXPECT_EQ(reply.data(), expected::opening) << b.name;
        // The limit shows that the server closes by itself, without long waiting for a close frame
        // the client never sends.
        EXPECT_LT(steady::now() - begun, 2s) << b.name;
    }
    struct refused {
        std::string request;
        std::string status_line;
    };
    // Each request is wrong in one respect, so its status tells which check refused it. The fourth
    // argument of upgrade_request() replaces the key, which has to decode to 16 bytes.
    const std::vector<refused> requests = {
        {upgrade_request("/play", host, "http://elsewhere.example"), "HTTP/1.1 403 Forbidden"},
        {"GET /play HTTP/1.1\r\nHost: " + host + "\r\n\r\n", "HTTP/1.1 426 Upgrade Required"},
        {upgrade_request("/play", host, "", "short"), "HTTP/1.1 400 Bad Request"},
        {"GET /nope HTTP/1.1\r\nHost: " + host + "\r\n\r\n", "HTTP/1.1 404 Not Found"},
        {"POST / HTTP/1.1\r\nHost: " + host + "\r\n\r\n", "HTTP/1.1 405 Method Not Allowed"},
        {"GET / HTTP/1.1\r\nHost: " + host + "\r\nX-Padding: " + std::string(16384, 'p') + "\r\n\r\n",
         "HTTP/1.1 431 Request Header Fields Too Large"},
        {"GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},  // HTTP/1.1 without Host
        {"GET /play HTTP/1.0\r\nHost: " + host +
             "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + std::string(example_key) +
             "\r\nSec-WebSocket-Version: 13\r\n\r\n",
         "HTTP/1.1 400 Bad Request"},  // RFC 6455 asks for HTTP/1.1
    };
    for (const refused& r : requests) {
        const descriptor connection = asking(r.request);
        const until_closed got = read_until_closed(connection.get());
        EXPECT_EQ(got.received.substr(0, got.received.find("\r\n")), r.status_line) << r.request.substr(0, 40);
    }
    // After all the refusals, both listeners must still play a session through.
    EXPECT_EQ(played(framed("1\n", framing::one_frame)).data(), expected::session(expected::norway));
    EXPECT_EQ(session(loopback_host(3), "2\n"), expected::session(expected::xorway));
}

// Each request as RFC 9112 and 9110 would have it answered: refused with
// 400 where its framing or its host cannot be trusted, served where it is
// well formed though unusual.
TEST_F(played_on_the_web, every_request_gets_the_status_its_rfc_gives) {
    start_web();
    // The Connection field is left out here, so that the cases below can split it over two fields
    // or put a long token before "Upgrade".
    const std::string upgrade =
        "Upgrade: websocket\r\nSec-WebSocket-Key: " + std::string(example_key) + "\r\nSec-WebSocket-Version: 13\r\n";
    struct asked {
        std::string request;
        std::string status_line;
    };
    // A body ends clearly only if chunked is the last coding, so gzip alone gets 400 and "gzip,
    // chunked" is served. Two Host fields are refused even when they agree, while an empty line
    // before the request and a full URL as its target are allowed.
    const std::vector<asked> requests = {
        {"GET / HTTP/1.1\r\nHost: " + host + "\r\nContent-Length: abc\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"GET / HTTP/1.1\r\nHost: " + host + "\r\nContent-Length: -1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"GET / HTTP/1.1\r\nHost: " + host + "\r\nTransfer-Encoding: gzip\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"GET / HTTP/1.1\r\nHost: a b\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"GET / HTTP/1.1\r\nHost: u@h\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"GET / HTTP/1.1\r\nHost: h/x\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"GET / HTTP/1.1\r\nHost: h:99999x\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"GET / HTTP/1.1\r\nHost: h\xc3\xa9\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"GET / HTTP/1.1\r\nHost: a\r\nHost: a\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"GET /\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"GET http://" + host + "/ HTTP/1.1\r\nHost: " + host + "\r\n\r\n", "HTTP/1.1 200 OK"},
        {"\r\nGET / HTTP/1.1\r\nHost: " + host + "\r\n\r\n", "HTTP/1.1 200 OK"},
        {"GET / HTTP/1.1\r\nHost: " + host + "\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n",
         "HTTP/1.1 200 OK"},
        {"GET /play HTTP/1.1\r\nHost: " + host + "\r\nConnection: keep-alive\r\n" + upgrade +
             "Connection: Upgrade\r\n\r\n",
         "HTTP/1.1 101 Switching Protocols"},
        {"GET /play HTTP/1.1\r\nHost: " + host + "\r\nConnection: keep-alive, " + std::string(70, 'x') +
             ", Upgrade\r\n" + upgrade + "\r\n",
         "HTTP/1.1 101 Switching Protocols"},
        {"GET http://" + host + "/play HTTP/1.1\r\nHost: " + host + "\r\nConnection: Upgrade\r\n" + upgrade +
             "Origin: http://" + host + "\r\n\r\n",
         "HTTP/1.1 101 Switching Protocols"},
    };
    for (const asked& a : requests) {
        const descriptor connection = asking(a.request);
        // Only as many bytes are read as the status line has, since a connection answered with 101
        // stays open and reading to its close would wait for an end that does not come.
        const std::string got = read_count(connection.get(), a.status_line.size(), 2000ms);
        EXPECT_EQ(got, a.status_line) << a.request;
    }
}

// A line gets the same answer typed at the terminal, sent over TCP, or
// played in a browser, however long it runs.
TEST_F(played_on_the_web, the_same_line_gets_the_same_answer_over_tcp_and_in_a_browser) {
    start_web();
    // The lines put the deciding character before 4200 blanks, after 6000, or nowhere among 5000
    // digits, and the last is one character of three bytes. The long ones also need the two-byte
    // length form in their frame.
    for (const std::string& line : {"3" + std::string(4200, ' ') + "\n", std::string(5000, '7') + "\n",
                                    std::string(6000, ' ') + "2\n", std::string("\xe2\x82\xac\n")}) {
        // No answer is written out here: what TCP gives is the measure for the browser.
        const std::string over_tcp = session(loopback_host(3), line);
        const websocket_reply in_a_browser = played(framed(line, framing::one_frame));
        EXPECT_EQ(in_a_browser.data(), over_tcp) << line.substr(0, 8);
        EXPECT_EQ(in_a_browser.close_code(), close_normal_code) << line.substr(0, 8);
    }
}

// Every way a session in a browser ends, told in its close frame: its code
// and its reason, in the server's own words.
TEST_F(played_on_the_web, every_ending_says_why_in_its_close_frame) {
    start_web();
    struct ending_case {
        std::string name;
        std::string frames;
        std::uint16_t code;
        std::string reason;
    };
    // Code and reason are told apart on purpose: an answered session and one the player closed
    // both end with 1000 but differ in their reason, while 1002 and 1007 share one.
    const std::vector<ending_case> endings = {
        {"the answer", framed("2\n", framing::one_frame), 1000, "answered"},
        {"the player's own close frame", client_frame(close_opcode, "\x03\xe8"), 1000, "peer_gone"},
        {"a frame breaking the protocol", client_frame(0x1, "2\n", true, false), 1002, "protocol_fault"},
        {"text that is not UTF-8", client_frame(0x1, "\xff"), 1007, "protocol_fault"},
    };
    for (const ending_case& c : endings) {
        const websocket_reply reply = played(c.frames);
        EXPECT_EQ(reply.close_code(), c.code) << c.name;
        EXPECT_EQ(reply.close_reason(), c.reason) << c.name;
        EXPECT_EQ(reply.frames.back().opcode, close_opcode) << c.name;
    }
}

// Closed to make room for a newcomer of another network, a session in a
// browser is told so, and to try again later.
TEST_F(played_on_the_web, a_session_closed_to_make_room_is_told_to_try_again_later) {
    // The low limit on open files leaves the server few slots, so the test can fill them all.
    start_web({.hard_limits = {{RLIMIT_NOFILE, 48}}});
    ASSERT_GT(slots, 17) << start_line;
    // The oldest session of the heaviest source, in the only network.
    const descriptor player = asking(upgrade_request("/play", host, "http://" + host), loopback_host(2));
    ASSERT_EQ(read_count(player.get(), handshake_and_opening().size(), 2000ms), handshake_and_opening());
    std::vector<descriptor> others;
    for (int n = 1; n < slots; ++n) {
        // The player is the first on its address, and n from 1 to 15 brings that address to 16
        // sessions; from n = 16 the next address is used. This keeps each source within 16 and
        // makes the player's the heaviest, with the player its oldest.
        others.push_back(connect_from(loopback_host(2 + n / 16), port));
        ASSERT_EQ(read_count(others.back().get(), expected::opening.size(), 2000ms), expected::opening) << n;
    }
    const descriptor newcomer = connect_from("127.1.0.1", port);
    EXPECT_EQ(read_count(newcomer.get(), expected::opening.size(), 2000ms), expected::opening);
    const until_closed rest = read_until_closed(player.get(), 2000ms);
    // Length 0x13 is 19: two bytes of code, 0x03f5 for 1013, and the 17 letters of the reason.
    EXPECT_EQ(rest.received, std::string("\x88\x13\x03\xf5", 4) + "refused_made_room");
}

// Stopped at once by a second request, the server tells a player in a
// browser it is going away.
TEST_F(played_on_the_web, a_server_stopping_at_once_says_it_is_going_away) {
    start_web();
    const descriptor player = asking(upgrade_request("/play", host, "http://" + host));
    ASSERT_EQ(read_count(player.get(), handshake_and_opening().size(), 2000ms), handshake_and_opening());
    kill(server, SIGTERM);
    std::string log;
    ASSERT_TRUE(comes_to_pass([&] {
        // The second signal waits until the log shows the first was handled. Two of the same
        // signal pending together would be merged into one, and the server would only stop
        // accepting.
        log += read_count(errors.read_end.get(), 4096, 10ms);
        return log.find("stopping: no longer accepting") != std::string::npos;
    }));
    kill(server, SIGTERM);
    const until_closed rest = read_until_closed(player.get(), 2000ms);
    // Length 0x11 is 17: two bytes of code, 0x03e9 for 1001, and the 15 letters of the reason.
    EXPECT_EQ(rest.received, std::string("\x88\x11\x03\xe9", 4) + "server_stopping");
    EXPECT_TRUE(exited_with_zero(wait_for(server)));
    // The process has been waited for, so its number no longer belongs to this test and must not
    // be signalled or waited for again.
    server = -1;
}

TEST_F(played_on_the_web, an_origin_given_with_web_origin_may_play_too) {
    start_web({.arguments = {"--web-origin=https://play.example"}});
    const descriptor allowed =
        asking(upgrade_request("/play", host, "https://play.example") + framed("2\n", framing::one_frame));
    EXPECT_EQ(read_websocket_reply(allowed.get()).data(), expected::session(expected::xorway));
    // The added origin does not replace the server's own, which is accepted with https as well as
    // with http.
    const descriptor own =
        asking(upgrade_request("/play", host, "https://" + host) + framed("2\n", framing::one_frame));
    EXPECT_EQ(read_websocket_reply(own.get()).data(), expected::session(expected::xorway));
    const descriptor other = asking(upgrade_request("/play", host, "https://other.example"));
    EXPECT_EQ(read_websocket_reply(other.get()).status_line, "HTTP/1.1 403 Forbidden");
}

TEST_F(played_on_the_web, a_browsers_sessions_count_toward_its_source_as_any_others_do) {
    start_web();
    // 16 sessions held from one address, over the web.
    std::vector<descriptor> held =
        made(16, [this](int) { return asking(upgrade_request("/play", host, "http://" + host), loopback_host(5)); });
    for (const descriptor& connection : held) {
        const std::string got = read_count(connection.get(), 129, 2000ms);  // the handshake's head, at least
        EXPECT_EQ(got.rfind("HTTP/1.1 101 ", 0), 0U);
    }
    std::this_thread::sleep_for(100ms);
    // The same address over TCP: closed unanswered; another: answered.
    const descriptor seventeenth = connect_from(loopback_host(5), port);
    // The limit is one for both listeners: the sixteen web sessions leave this address no room on
    // the TCP port.
    EXPECT_TRUE(closed_at_once(seventeenth));
    EXPECT_EQ(session(loopback_host(6), "3\n"), expected::session(expected::andway));
}

TEST_F(played_on_the_web, behind_a_balancer_the_player_its_header_names_is_counted) {
    start_web({.arguments = {"--proxy-from=127.0.0.1"}});
    int greeted = 0;
    const std::vector<descriptor> held = made(17, [this](int) {
        // The proxy header has to come before the request's first byte. All the connections share
        // the balancer's address, so only the header can tell the players apart.
        return asking(proxy_v2_header("192.0.2.44") + upgrade_request("/play", host, "http://" + host),
                      loopback_host(1));
    });
    for (const descriptor& connection : held) {
        const std::string got = read_count(connection.get(), 12, 2000ms);
        greeted += got == "HTTP/1.1 101" ? 1 : 0;
    }
    // The number is checked over the whole lot, as it does not matter which of the seventeen is
    // turned away.
    EXPECT_EQ(greeted, 16);
    // Another player through the same balancer still gets in, which would fail if the balancer's
    // own address were counted.
    const descriptor other =
        asking(proxy_v2_header("192.0.2.45") + upgrade_request("/play", host, "") + framed("1\n", framing::one_frame),
               loopback_host(1));
    EXPECT_EQ(read_websocket_reply(other.get()).data(), expected::session(expected::norway));
}

TEST_F(played_on_the_web, metrics_count_web_sessions_by_their_listener) {
    const std::uint16_t metrics_port = free_port();
    start_web({.arguments = {"--metrics=127.0.0.1:" + std::to_string(metrics_port)}});
    // The same answer is given once on each listener, so only the listener's label keeps the two
    // counts apart; added together they would show 2.
    EXPECT_EQ(played(framed("2\n", framing::one_frame)).data(), expected::session(expected::xorway));
    EXPECT_EQ(session(loopback_host(3), "2\n"), expected::session(expected::xorway));
    const descriptor scrape = connect_from(loopback_host(9), metrics_port);
    write_all(scrape.get(), "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    const std::string body = read_until_closed(scrape.get()).received;
    // The line ends on both sides pin the whole line, so a count of 10 or more cannot pass for 1.
    EXPECT_NE(body.find("\npennonry_sessions_total{listener=\"web\",answer=\"xorway\"} 1\n"), std::string::npos)
        << body;
    EXPECT_NE(body.find("\npennonry_sessions_total{listener=\"dialogue\",answer=\"xorway\"} 1\n"), std::string::npos);
}

}  // namespace
