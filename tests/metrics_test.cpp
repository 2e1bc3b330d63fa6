// Metrics: the operator's scrapes of the server's counters, exact after
// known exchanges, the same few series whatever the traffic, on a listener
// of their own that no player's flood closes and whose connections take no
// player's place; and the requests it refuses.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "server_fixture.hpp"
#include "websocket_client.hpp"

namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

// What a request on the metrics port drew: the whole answer, split.
struct answer {
    std::string status_line;
    // Runs up to the blank line, without it, and includes the status line.
    std::string head;
    std::string body;
    // Says how the connection ended, which a caller checks apart from the text: an answer can be
    // complete although the server never closed.
    ending how = ending::time_ran_out;
};

// Sends one request, ends its own sending side so that the server sees nothing more will come, and
// reads until the server closes. The limit applies to connecting and to reading separately, not to
// their sum.
answer ask(std::uint16_t port, std::string_view request, std::chrono::milliseconds limit = 5s) {
    const descriptor connection = connect_from(loopback_host(9), port, limit);
    write_all(connection.get(), request);
    shutdown(connection.get(), SHUT_WR);
    const until_closed got = read_until_closed(connection.get(), limit);
    answer drawn;
    drawn.how = got.how;
    // Without a blank line, the search gives npos: everything received then counts as head and the
    // body stays empty. If nothing came at all, each part is empty, which is how a close without
    // an answer looks.
    const std::size_t head_end = got.received.find("\r\n\r\n");
    drawn.head = got.received.substr(0, head_end);
    drawn.status_line = drawn.head.substr(0, drawn.head.find("\r\n"));
    drawn.body = head_end == std::string::npos ? "" : got.received.substr(head_end + 4);
    return drawn;
}

// A wrong status is reported but does not stop the test. Each call is also a connection of its own
// on the metrics port, and the server counts it there.
std::string scrape_body(std::uint16_t port) {
    const answer scraped = ask(port, "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_EQ(scraped.status_line, "HTTP/1.1 200 OK");
    return scraped.body;
}

// The series of a scrape, each name with its labels, and its value.
std::map<std::string, double> series_of(const std::string& body) {
    std::map<std::string, double> series;
    std::istringstream lines(body);
    for (std::string line; std::getline(lines, line);) {
        // Lines starting with '#' carry the help and type of a family in this format, not a value.
        if (line.empty() || line[0] == '#') {
            continue;
        }
        // Splits at the last space, so that "pennonry_draining 0" gives that name and 0. A value
        // that is no number makes stod throw, which fails the test.
        const std::size_t space = line.rfind(' ');
        series[line.substr(0, space)] = std::stod(line.substr(space + 1));
    }
    return series;
}

// The sum of the series of the family `name`, whatever their labels, or of
// those whose labels begin as `name` does ("family{label=\"value\"").
double all_of(const std::map<std::string, double>& series, const std::string& name) {
    // The brace keeps families apart: "pennonry_connections" must not take in
    // "pennonry_connections_refused_total{...". A name that already has a brace is used as it
    // stands, so one that ends after its listener label adds up the phases or reasons of that
    // listener.
    const std::string labelled = name.find('{') == std::string::npos ? name + "{" : name;
    double sum = 0;
    for (const auto& [key, value] : series) {
        // The first comparison finds a series without labels. The second asks whether the key
        // begins with the text, since a search backwards from position 0 can match nowhere else.
        if (key == name || key.rfind(labelled, 0) == 0) {
            sum += value;
        }
    }
    // A family that is not there adds up to 0, the same as one whose counters all stand at 0.
    return sum;
}

class scraped : public served {
protected:
    // Takes the setup by value and adds the metrics address to whatever arguments the test gave.
    // It has to run before metrics_port is used, which is 0 until then.
    void start_scraped(child_setup setup = {}) {
        metrics_port = free_port();
        setup.arguments.push_back("--metrics=127.0.0.1:" + std::to_string(metrics_port));
        start(setup);
    }

    std::uint16_t metrics_port = 0;
};

TEST_F(scraped, counters_tell_exactly_what_was_answered_refused_and_held) {
    start_scraped();
    struct sessions_of {
        std::string input;
        int count;
    };
    // These make 3 + 2 + 1 + 4 = 10 sessions, the total that the counts of connections, sessions
    // and answers below have to reach.
    for (const sessions_of& kind : {sessions_of{"1\n", 3}, {"2\n", 2}, {"3\n", 1}, {"x\n", 4}}) {
        for (int n = 0; n < kind.count; ++n) {
            // Here it is enough that something came back. Which answer it was is checked through
            // the counters.
            EXPECT_FALSE(session(loopback_host(2 + n), kind.input).empty());
        }
    }
    // Not const, because operator[] is used to look names up. It adds a name the scrape lacks with
    // the value 0, so a missing series reads as 0.
    std::map<std::string, double> series = series_of(scrape_body(metrics_port));
    EXPECT_EQ(series["pennonry_sessions_total{listener=\"dialogue\",answer=\"norway\"}"], 3);
    EXPECT_EQ(series["pennonry_sessions_total{listener=\"dialogue\",answer=\"xorway\"}"], 2);
    EXPECT_EQ(series["pennonry_sessions_total{listener=\"dialogue\",answer=\"andway\"}"], 1);
    EXPECT_EQ(series["pennonry_sessions_total{listener=\"dialogue\",answer=\"rebuke\"}"], 4);
    EXPECT_EQ(series["pennonry_connections_accepted_total{listener=\"dialogue\"}"], 10) << "a scrape is not a player";
    EXPECT_EQ(series["pennonry_session_duration_seconds_count"], 10);
    // Buckets are cumulative in this format, so the one without an upper bound has to equal the
    // count.
    EXPECT_EQ(series["pennonry_session_duration_seconds_bucket{le=\"+Inf\"}"], 10);
    // The server's own time from each number to its answer, within each session's.
    EXPECT_EQ(series["pennonry_answer_duration_seconds_count"], 10);
    EXPECT_LE(series["pennonry_answer_duration_seconds_sum"], series["pennonry_session_duration_seconds_sum"]);
    EXPECT_EQ(series["pennonry_draining"], 0);
    // Summed over all listeners and reasons. A rise of 4 here, together with 4 under source_limit
    // below, shows that the same refusals were not counted under a second reason too.
    const double refused_before = all_of(series, "pennonry_connections_refused_total");

    // 20 held from one address: 16 sessions, 4 refused at the limit.
    std::vector<descriptor> held = made(20, [this](int) { return connect_from(loopback_host(30), port); });
    int greeted = 0;
    for (const descriptor& connection : held) {
        // A refused connection is closed without the full opening, so its comparison fails and
        // adds 0. The 2000 ms would be waited out only by a connection neither greeted nor closed.
        greeted += read_count(connection.get(), expected::opening.size(), 2000ms) == expected::opening ? 1 : 0;
    }
    EXPECT_EQ(greeted, 16);
    // Scraped while the 20 descriptors are still held, since the numbers by phase tell what is
    // open at this moment.
    series = series_of(scrape_body(metrics_port));
    EXPECT_EQ(all_of(series, "pennonry_connections_refused_total") - refused_before, 4);
    EXPECT_EQ(series["pennonry_connections_refused_total{listener=\"dialogue\",reason=\"source_limit\"}"], 4);
    EXPECT_EQ(all_of(series, "pennonry_connections{listener=\"dialogue\""), 16);
    EXPECT_EQ(series["pennonry_connections{listener=\"dialogue\",phase=\"awaiting_number\"}"], 16);
    // The 10 sessions before and the 20 held: a connection over the limit is accepted first and
    // then closed, so it counts as accepted and as refused.
    EXPECT_EQ(series["pennonry_connections_accepted_total{listener=\"dialogue\"}"], 30);
    EXPECT_GT(series["pennonry_connection_slots"], 16);
    // The value is a constant 1; what this series tells is in its label.
    EXPECT_EQ(series["pennonry_build_info{version=\"" + std::string(pennonry_version_built) + "\"}"], 1);
}

TEST_F(scraped, traffic_from_a_thousand_addresses_adds_no_series_and_names_none) {
    start_scraped();
    // Taken before the first player comes. If a series first appeared with its first event, the
    // size compared below would grow.
    const std::size_t before = series_of(scrape_body(metrics_port)).size();
    for (int n = 0; n < 1000; ++n) {
        const descriptor connection =
            connect_from("127.1." + std::to_string(n / 250) + "." + std::to_string(1 + n % 250), port);
        write_all(connection.get(), n % 3 == 0 ? "x\n" : "2\n");
        shutdown(connection.get(), SHUT_WR);
        // Waits for the server's close before the next client comes. So the clients come one at a
        // time, and none is turned away for want of a slot.
        read_until_closed(connection.get());
    }
    // The text is kept beside the parsed series, because the last check also looks through the
    // comment lines, which series_of drops.
    const std::string body = scrape_body(metrics_port);
    const std::map<std::string, double> series = series_of(body);
    EXPECT_EQ(series.size(), before);
    EXPECT_LE(series.size(), 200U);
    EXPECT_EQ(series.at("pennonry_session_duration_seconds_count"), 1000);
    // No label holds an address, nor anything a client sent: every value is
    // a name of the server's own, a bucket's bound, or the version.
    static const std::regex label(R"re((\w+)="([^"]*)")re");
    static const std::regex own_name("[a-z_0-9]+");
    // Takes bounds such as 0.005, 1e-05 and +Inf. A whole address would not match, having more
    // than one dot.
    static const std::regex bound(R"(\d+(\.\d+)?(e-\d+)?|\+Inf)");
    for (const auto& [key, value] : series) {
        // Walks through each label of the key in turn; the iterator made without arguments marks
        // the end.
        for (std::sregex_iterator found(key.begin(), key.end(), label), end; found != end; ++found) {
            const std::string name = (*found)[1].str();
            const std::string text = (*found)[2].str();
            if (name == "le") {
                EXPECT_TRUE(std::regex_match(text, bound)) << key;
            } else if (name == "version") {
                EXPECT_EQ(text, pennonry_version_built) << key;
            } else {
                EXPECT_TRUE(std::regex_match(text, own_name)) << key;
            }
        }
    }
    // A value may hold "127." (the start time, 1797887127.250 say); an address
    // is digits and three dots, which no number has.
    static const std::regex loopback_address(R"(127\.\d+\.\d+\.\d+)");
    EXPECT_FALSE(std::regex_search(body, loopback_address)) << "an address in the scrape";
}

// Each listener has a series for what can happen on it, and none for what
// cannot: a phase its connections never pass through, a refusal or a
// fault it never meets, a group no client of its listeners counts toward.
TEST_F(scraped, stands_a_series_for_what_can_happen_and_none_for_what_cannot) {
    // The web listener is added so that the series for all three kinds of listener can be looked
    // for. No player has connected yet, so a series for one has to be there with the value 0.
    start_scraped({.arguments = {"--web=127.0.0.1:" + std::to_string(free_port())}});
    const std::string body = scrape_body(metrics_port);
    struct seen {
        std::string series;
        bool there;
    };
    // The entries are looked up as text, which lets some be mere fragments: phase="free" must not
    // turn up for any listener. The listeners are all on IPv4 addresses, which is why a level for
    // IPv4 is expected and one for IPv6 is not.
    const std::vector<seen> expected_series = {
        {R"(pennonry_connections{listener="dialogue",phase="awaiting_number"})", true},
        {R"(pennonry_connections{listener="web",phase="awaiting_request"})", true},
        {R"(pennonry_connections{listener="metrics",phase="scraping"})", true},
        {R"(pennonry_connections_closed_total{listener="web",reason="protocol_fault"})", true},
        {R"(pennonry_connections_closed_total{listener="metrics",reason="deadline_scraping"})", true},
        {R"(pennonry_connections_refused_total{listener="dialogue",reason="source_limit"})", true},
        {R"(pennonry_room_made_total{level="ipv4_16"})", true},
        {R"(pennonry_connections{listener="dialogue",phase="scraping"})", false},
        {R"(pennonry_connections{listener="web",phase="scraping"})", false},
        {R"(pennonry_connections{listener="metrics",phase="awaiting_number"})", false},
        {R"(pennonry_connections{listener="dialogue",phase="awaiting_request"})", false},
        {R"(phase="awaiting_header")", false},
        {R"(phase="free")", false},
        {R"(pennonry_connections_closed_total{listener="dialogue",reason="protocol_fault"})", false},
        {R"(pennonry_connections_closed_total{listener="dialogue",reason="deadline_scraping"})", false},
        {R"(pennonry_connections_refused_total{listener="metrics",reason="source_limit"})", false},
        {R"(reason="untrusted")", false},
        {R"(reason="header_invalid")", false},
        {R"(reason="refused_no_room_before_header")", false},
        {R"(pennonry_sessions_total{listener="metrics")", false},
        {R"(level="not_yet_known")", false},
        {R"(level="local_clients")", false},
        {R"(level="ipv6_32")", false},
    };
    for (const seen& one : expected_series) {
        EXPECT_EQ(body.find(one.series) != std::string::npos, one.there) << one.series;
    }
}

TEST_F(scraped, requests_it_does_not_answer_are_refused_and_it_serves_on) {
    start_scraped();
    struct refused {
        std::string request;
        std::string status_line;  // empty: closed without an answer, or any 4xx
    };
    // Each request is wrong in one way: an unknown path, a method that is not allowed, lines ended
    // by a bare line feed, a first line over 16 KiB, and a missing Host.
    const std::vector<refused> requests = {
        {"GET /nope HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 404 Not Found"},
        {"POST /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nab", "HTTP/1.1 405 Method Not Allowed"},
        {"GET /metrics HTTP/1.1\nHost: x\n\n", "HTTP/1.1 400 Bad Request"},
        {"GET /" + std::string(16384, 'm') + " HTTP/1.1\r\n\r\n", "HTTP/1.1 431 Request Header Fields Too Large"},
        {"GET /metrics HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},  // HTTP/1.1 without Host
    };
    for (const refused& r : requests) {
        const answer drawn = ask(metrics_port, r.request);
        EXPECT_EQ(drawn.status_line, r.status_line) << r.request.substr(0, 30);
        // A server that closes with bytes of the request still unread makes TCP send a reset, so
        // that counts as an end too. What must not happen is that the connection stays open until
        // the limit.
        EXPECT_TRUE(drawn.how == ending::clean || drawn.how == ending::reset) << r.request.substr(0, 30);
    }
    // Alive and ready, as Prometheus' own endpoints answer.
    for (const std::string path : {"/-/healthy", "/-/ready"}) {
        const answer health = ask(metrics_port, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        EXPECT_EQ(health.status_line, "HTTP/1.1 200 OK") << path;
        EXPECT_EQ(health.how, ending::clean) << path;
    }
    const answer headed = ask(metrics_port, "HEAD /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_EQ(headed.status_line, "HTTP/1.1 200 OK");
    // The line break in front ties the match to the start of a header line.
    EXPECT_NE(headed.head.find("\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8"), std::string::npos);
    EXPECT_EQ(headed.body, "");
    // After the refusals, both the players' port and the metrics port still have to answer.
    EXPECT_EQ(session(loopback_host(2), "2\n"), expected::session(expected::xorway));
    EXPECT_FALSE(scrape_body(metrics_port).empty());
}

TEST_F(scraped, idle_connections_on_the_metrics_port_take_no_players_place) {
    // With 60 descriptors at most, the server could not hold the 100 idle connections made below
    // even if it held nothing else.
    start_scraped({.hard_limits = {{RLIMIT_NOFILE, 60}}});
    ASSERT_GT(slots, 16) << start_line;
    const std::vector<descriptor> idle =
        made(100, [this](int) { return connect_from(loopback_host(40), metrics_port); });
    // Gives the server time to deal with the idle connections, so that the players arrive after
    // them.
    std::this_thread::sleep_for(100ms);
    // There are as many sessions as slots, one after another, and each must be complete. A slot
    // lost to an idle scrape for good would show up here as a session refused.
    for (int player = 0; player < slots; ++player) {
        EXPECT_EQ(session(loopback_host(2 + player % 100), "1\n"), expected::session(expected::norway)) << player;
    }
    const auto begun = steady::now();
    EXPECT_FALSE(scrape_body(metrics_port).empty());
    // The idle connections came first on this port, and the scrape must not have to wait for them
    // to run out.
    EXPECT_LT(steady::now() - begun, 1s);
}

TEST_F(scraped, a_scrape_gets_in_with_every_players_slot_taken_and_64_idle_scrapes_held) {
    start_scraped({.hard_limits = {{RLIMIT_NOFILE, 64}}});
    ASSERT_GT(slots, 16) << start_line;
    // Sixteen players share an address, as many as the server takes from one: players 0 to 15 come
    // from host 2, 16 to 31 from host 3, and so on.
    const std::vector<descriptor> players =
        made(slots, [this](int n) { return connect_from(loopback_host(2 + n / 16), port); });
    for (const descriptor& player : players) {
        // The greeting shows that the player really has its slot. If one did not, the port would
        // not be full and the test would prove nothing.
        ASSERT_EQ(read_count(player.get(), expected::opening.size(), 2000ms), expected::opening);
    }
    const std::vector<descriptor> idle =
        made(64, [this](int) { return connect_from(loopback_host(40), metrics_port); });
    // Answered within the second a liveness probe waits, every slot held.
    const answer drawn = ask(metrics_port, "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 1s);
    EXPECT_EQ(drawn.status_line, "HTTP/1.1 200 OK");
    EXPECT_EQ(drawn.how, ending::clean);
    std::map<std::string, double> series = series_of(drawn.body);
    // With every slot's player still waiting to send its number, neither the idle scrapes nor this
    // one pushed a player out.
    EXPECT_EQ(series["pennonry_connections{listener=\"dialogue\",phase=\"awaiting_number\"}"], slots);
    EXPECT_EQ(series["pennonry_connection_slots"], slots);
}

TEST_F(scraped, bytes_past_ascii_in_a_fields_value_are_taken_as_http_allows) {
    start_scraped();
    // The cookie holds UTF-8 sequences, whose bytes all lie above 0x7f. HTTP lets such bytes stand
    // in a field's value, so they must not be taken for a malformed request.
    const answer drawn = ask(
        metrics_port, "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: name=\xc3\x96lfarbe \xe2\x9c\x93\r\n\r\n");
    EXPECT_EQ(drawn.status_line, "HTTP/1.1 200 OK");
}

// Every connection is closed once, and counted by its listener and the
// reason it was closed for: each reason a connection of the dialogue, the
// web or the metrics met is counted exactly, every other stays 0, and what
// each listener accepted is what it closed and what it holds.
TEST_F(scraped, every_close_is_counted_once_by_its_listener_and_reason) {
    const std::uint16_t web_port = free_port();
    const std::string host = "127.0.0.1:" + std::to_string(web_port);
    start_scraped({.arguments = {"--web=" + host}, .hard_limits = {{RLIMIT_NOFILE, 48}}});
    // Sixteen slots go to a single address below. There must be more than that left, so that other
    // addresses are needed to fill the server.
    ASSERT_GT(slots, 17) << start_line;
    int good_scrapes = 0;
    // Counts the scrapes as it makes them, since each is itself a connection that the metrics
    // listener will count.
    const auto scraped_now = [&] {
        ++good_scrapes;
        return series_of(scrape_body(metrics_port));
    };
    // The dialogue: three sessions answered, one reset by its client.
    for (int n = 0; n < 3; ++n) {
        EXPECT_EQ(session(loopback_host(2), "1\n"), expected::session(expected::norway));
    }
    {
        const descriptor reset = connect_from(loopback_host(3), port);
        ASSERT_EQ(read_count(reset.get(), expected::opening.size(), 2000ms), expected::opening);
        // Lingering for zero seconds makes the close at the end of the scope send a reset instead
        // of an orderly end.
        const linger at_once{1, 0};
        setsockopt(reset.get(), SOL_SOCKET, SO_LINGER, &at_once, sizeof at_once);
    }
    // The web: the page, a path it has not, a player's own close frame.
    const auto asked = [&](const std::string& request) {
        // Unlike ask, this leaves its sending side open, so the end it waits for has to come from
        // the server.
        const descriptor connection = connect_from(loopback_host(6), web_port);
        write_all(connection.get(), request);
        return read_until_closed(connection.get()).received;
    };
    EXPECT_EQ(asked("GET / HTTP/1.1\r\nHost: " + host + "\r\n\r\n").rfind("HTTP/1.1 200 OK", 0), 0U);
    EXPECT_EQ(asked("GET /nope HTTP/1.1\r\nHost: " + host + "\r\n\r\n").rfind("HTTP/1.1 404 ", 0), 0U);
    // The upgrade and the close frame go out in one write. 0x8 is the close opcode and the two
    // bytes are the status 1000 (3 * 256 + 232), a normal closure. The server's reply names the
    // reason it will count.
    EXPECT_NE(asked(upgrade_request("/play", host, "") + client_frame(0x8, "\x03\xe8")).find("peer_gone"),
              std::string::npos);
    // The metrics: a path it has not, and a request that is no HTTP.
    EXPECT_EQ(ask(metrics_port, "GET /nope HTTP/1.1\r\nHost: x\r\n\r\n").status_line, "HTTP/1.1 404 Not Found");
    // The unknown path above is counted as answered, while this request, with a version that does
    // not exist, is the one protocol fault expected below.
    EXPECT_EQ(ask(metrics_port, "GET /metrics HTTP/9\r\n\r\n").status_line, "HTTP/1.1 400 Bad Request");

    // A source past its limit, then every slot taken and room made.
    std::vector<descriptor> held = greeted(loopback_host(4), 16);
    // The 17th from this address, refused while its 16 are held; it accounts for the one
    // refused_source_limit.
    EXPECT_TRUE(closed_at_once(connect_from(loopback_host(4), port)));
    for (int n = 16; n < slots; ++n) {
        // Goes on from 16, with at most 16 to an address again: 16 to 31 come from host 6, 32 to
        // 47 from host 7. So none of these is refused for its address.
        held.push_back(connect_from(loopback_host(5 + n / 16), port));
        ASSERT_EQ(read_count(held.back().get(), expected::opening.size(), 2000ms), expected::opening) << n;
    }
    // One more than there are slots, from outside the 127.0 range that the held players share. It
    // is greeted because the server closes one of them, which is the one refused_made_room.
    held.push_back(connect_from("127.1.0.1", port));
    EXPECT_EQ(read_count(held.back().get(), expected::opening.size(), 2000ms), expected::opening);
    // Once every connection that was let go is closed:
    std::map<std::string, double> series;
    // The server may note a close a moment after the client has seen it, so the scrape is repeated
    // until the numbers settle. Each try raises good_scrapes, and the series kept are those of the
    // last.
    ASSERT_TRUE(comes_to_pass([&] {
        series = scraped_now();
        return all_of(series, "pennonry_connections{listener=\"web\"") == 0 &&
               all_of(series, "pennonry_connections{listener=\"dialogue\"") == slots &&
               series["pennonry_connections_closed_total{listener=\"dialogue\",reason=\"peer_gone\"}"] == 1;
    })) << "connections never closed: "
        << [&] {
               // Built only if the wait fails: lists each connection counter that is not 0, to
               // show which close is missing.
               std::string told;
               for (const auto& [key, value] : series) {
                   told += key.rfind("pennonry_connections", 0) == 0 && value != 0
                               ? key + " " + std::to_string(value) + "\n"
                               : "";
               }
               return told;
           }();
    // The metrics count comes out even. The last scrape is still open while its body is written,
    // so it is not yet among the closed, but the unknown path asked for above was answered as
    // well. After 3 scrapes that makes 2 + 1 = 3.
    const std::map<std::string, double> closed_as = {
        {R"({listener="dialogue",reason="answered"})", 3},
        {R"({listener="dialogue",reason="peer_gone"})", 1},
        {R"({listener="dialogue",reason="refused_source_limit"})", 1},
        {R"({listener="dialogue",reason="refused_made_room"})", 1},
        {R"({listener="web",reason="answered"})", 2},  // a path it has not is answered too
        {R"({listener="web",reason="peer_gone"})", 1},
        {R"({listener="metrics",reason="answered"})", good_scrapes},
        {R"({listener="metrics",reason="protocol_fault"})", 1},
    };
    for (const auto& [key, value] : series) {
        if (key.rfind("pennonry_connections_closed_total{", 0) == 0) {
            // Cuts the key down to its labels to look it up. A reason that is not in the table has
            // to stand at 0, so a close counted under a second reason fails here.
            const auto expected_closes = closed_as.find(key.substr(key.find('{')));
            EXPECT_EQ(value, expected_closes == closed_as.end() ? 0 : expected_closes->second) << key;
        }
    }
    for (const std::string speaking : {"dialogue", "web", "metrics"}) {
        // The brace is left open on purpose, so that all_of adds up the reasons or phases of this
        // listener. For the dialogue, slots + 6 were accepted: 6 are closed (3 + 1 + 1 + 1) and
        // the rest are held.
        const std::string labels = "{listener=\"" + speaking + "\"";
        EXPECT_EQ(series["pennonry_connections_accepted_total" + labels + "}"],
                  all_of(series, "pennonry_connections_closed_total" + labels) +
                      all_of(series, "pennonry_connections" + labels))
            << speaking;
    }
}

TEST(scraped_when_handed_over, a_socket_named_metrics_is_for_scrapes_and_the_other_for_players) {
    std::uint16_t players_port = 0;
    std::uint16_t metrics_port = 0;
    const descriptor players = listen_on_loopback(players_port);
    const descriptor metrics = listen_on_loopback(metrics_port);
    const descriptor nothing = dev_null();
    // Names go with descriptors by position: the first socket has a name that stands for no
    // protocol and serves players, the second is called "metrics" and serves scrapes. No option
    // says so.
    const pid_t server = launch(pennonryd_executable, {.input = nothing.get(),
                                                       .handed_over = {players.get(), metrics.get()},
                                                       .handed_names = {"pennonry.socket", "metrics"}});
    const reaped_server reaper = reaping(server);
    const descriptor player = connect_from(loopback_host(2), players_port);
    // Nothing was read before, so this returns the opening along with the answer. The session is
    // over by the time of the scrape, which has to count it.
    EXPECT_EQ(finish_session(player.get(), "3\n"), expected::session(expected::andway));
    const std::map<std::string, double> series = series_of(scrape_body(metrics_port));
    EXPECT_EQ(series.at("pennonry_sessions_total{listener=\"dialogue\",answer=\"andway\"}"), 1);
}

}  // namespace
