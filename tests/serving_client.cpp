// Clients of a served Pennonry, for the system test and the benchmark. Each
// command talks to 127.0.0.1:PORT, from the loopback address FROM where one
// is given (127.0.0.N acts as a host of its own; ::1 talks to [::1]:PORT
// instead), checks every answer byte for byte, prints what it saw as
// NAME=VALUE lines, and stops by itself: every loop is bounded in count and
// in time. Whole sessions are counted by how each went: exact, wrong (bytes
// other than the answer), refused (no connection), reset, or timed_out
// (nothing within 10 s).
//
// usage:
//   serving_client answers PORT FROM
//       one session for every exchange the tests run over a socket; fails
//       unless each is exact
//   serving_client flood PORT FROM COUNT
//       COUNT connections opened and closed at once, as fast as they go
//   serving_client hold PORT FIRST_FROM SOURCES PER_SOURCE [SERVED_FROM]
//       PER_SOURCE connections from each of SOURCES addresses counting up
//       from FIRST_FROM, held open together; while they are held, one client
//       from SERVED_FROM must get its exact answer; then every held session
//       that got the prompt answers and is checked, and after them those that
//       waited in the queue
//   serving_client idle PORT FIRST_FROM SOURCES PER_SOURCE FRESH_FROM FRESH
//       PER_SOURCE connections from each of SOURCES addresses, each greeted
//       and then left idle; while they are held, FRESH whole sessions from
//       addresses counting up from FRESH_FROM, each timed and checked; then
//       how many of the idle ones the server closed meanwhile
//   serving_client lay-out PORT THIRD_FIRST THIRD_STEP PER_SOURCE SECONDS
//       PER_SOURCE connections from each address 127.1.T.F, T counting from
//       THIRD_FIRST by THIRD_STEP while it is a byte and F from 1 to 254,
//       each greeted, then held idle for SECONDS; prints how many were
//       greeted, as soon as they are, and how many the server closed
//       meanwhile
//   serving_client extra PORT FROM COUNT KIB
//       COUNT sessions that send the number and then KIB kibibytes before
//       reading: each must get the whole answer and a clean end, no reset;
//       then one that sends 4 MiB after its number while reading
//   serving_client proxy-hold HOST PORT COUNT CLIENT
//       COUNT connections to HOST:PORT, each starting with a PROXY version 2
//       header for CLIENT, in which "N" stands for the connection's number
//       from 1 (192.0.2.N, 2001:db8:1:N::1); CLIENT may list several,
//       separated by commas, taken in turn; all held at once; prints how
//       many were greeted and how many closed
//   serving_client held PORT FROM SECONDS
//       one session that takes the opening, prints "greeted", waits SECONDS
//       (while the server is told to stop, say) and then answers; prints
//       how the session went
//   serving_client drip PORT FROM INTERVAL_S LIMIT_S
//       sends a blank every INTERVAL_S seconds and reports when it is cut off
//   serving_client rate PORT CLIENTS SECONDS [FIRST_FROM]
//       CLIENTS clients at once, each from an address of its own counting up
//       from FIRST_FROM, each running whole sessions one after another for
//       SECONDS; prints sessions per second, the 99th-percentile latency
//       and how the sessions went
//   serving_client scrape PORT
//       one scrape of the metrics on PORT; prints the exposition, and fails
//       unless the answer is 200 and ends cleanly
//   serving_client web-answers PORT FROM
//   serving_client web-rate PORT CLIENTS SECONDS [FIRST_FROM]
//       the same as answers and rate, each session over a WebSocket on a
//       web listener: the handshake, the input in a masked frame, and the
//       opening and the answer in data frames, then a close frame (1000)

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "child_process.hpp"
#include "exchanges.hpp"
#include "expected_output.hpp"
#include "websocket_client.hpp"

namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

// Every row of the table of exchanges marked to run over a socket.
std::vector<exchange> exchanges = exchanges_run(exchange_runs::over_socket);

std::uint16_t port_number;

std::string nth_address(const std::string& first, int n) {
    in_addr address{};
    inet_pton(AF_INET, first.c_str(), &address);
    address.s_addr = htonl(ntohl(address.s_addr) + static_cast<std::uint32_t>(n));
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &address, text, sizeof text);
    return text;
}

// How one whole session went, as the client saw it. Only `exact` is a
// client served; each of the others is a client lost, told apart so that a
// report says which.
enum class outcome : std::uint8_t { exact, wrong_bytes, refused, reset, timed_out };
constexpr std::array<std::string_view, 5> outcome_names = {"exact", "wrong", "refused", "reset", "timed_out"};

struct tally {
    std::array<std::uint64_t, outcome_names.size()> counts{};

    void add(outcome seen) { ++counts[static_cast<std::size_t>(seen)]; }
    void add(const tally& other) {
        for (std::size_t kind = 0; kind < counts.size(); ++kind) {
            counts[kind] += other.counts[kind];
        }
    }
    [[nodiscard]] std::uint64_t of(outcome kind) const { return counts[static_cast<std::size_t>(kind)]; }
    [[nodiscard]] std::uint64_t sessions() const {
        std::uint64_t all = 0;
        for (const std::uint64_t count : counts) {
            all += count;
        }
        return all;
    }
    // " exact=N wrong=N refused=N reset=N timed_out=N", each name after `prefix`.
    [[nodiscard]] std::string told(std::string_view prefix = {}) const {
        std::string text;
        for (std::size_t kind = 0; kind < counts.size(); ++kind) {
            text.append(" ").append(prefix).append(outcome_names[kind]).append("=");
            text.append(std::to_string(counts[kind]));
        }
        return text;
    }
};

// How long a session may take before it counts as timed out.
constexpr auto session_patience = 10s;

// How a connection that could not be made went, as errno tells.
outcome not_connected() {
    return errno == ETIMEDOUT ? outcome::timed_out : errno == ECONNRESET ? outcome::reset : outcome::refused;
}

// One whole session: sends at once, reads to the end, compares.
outcome run_session(const std::string& from, const exchange& e) {
    const descriptor connection = connect_from(from, port_number, session_patience);
    if (connection.get() < 0) {
        return not_connected();
    }
    write_all(connection.get(), e.input);
    shutdown(connection.get(), SHUT_WR);
    const until_closed got = read_until_closed(connection.get(), session_patience);
    switch (got.how) {
    case ending::clean:
        return got.received == expected::session(e.answer) ? outcome::exact : outcome::wrong_bytes;
    case ending::time_ran_out:
        return outcome::timed_out;
    case ending::reset:
    case ending::failed:
        break;
    }
    return outcome::reset;
}

// One whole session over a WebSocket: the handshake and the input sent at
// once, everything read to the end and taken apart.
outcome run_web_session(const std::string& from, const exchange& e) {
    const descriptor connection = connect_from(from, port_number, session_patience);
    if (connection.get() < 0) {
        return not_connected();
    }
    const std::string host = "127.0.0.1:" + std::to_string(port_number);
    write_all(connection.get(), upgrade_request("/play", host, "http://" + host) + client_frame(0x1, e.input));
    const websocket_reply reply = read_websocket_reply(connection.get(), session_patience);
    switch (reply.how) {
    case ending::clean:
        return reply.frames_whole && reply.data() == expected::session(e.answer) && reply.close_code() == 1000
                   ? outcome::exact
                   : outcome::wrong_bytes;
    case ending::time_ran_out:
        return outcome::timed_out;
    case ending::reset:
    case ending::failed:
        break;
    }
    return outcome::reset;
}

using session_runner = outcome (*)(const std::string&, const exchange&);
session_runner run_one = run_session;

int answers(const std::string& from) {
    tally seen;
    for (const exchange& e : exchanges) {
        const outcome result = run_one(from, e);
        seen.add(result);
        if (result != outcome::exact) {
            std::ostringstream input;
            PrintTo(e, &input);
            std::printf("%s: %s\n", outcome_names[static_cast<std::size_t>(result)].data(), input.str().c_str());
        }
    }
    std::printf("sessions=%llu%s\n", static_cast<unsigned long long>(seen.sessions()), seen.told().c_str());
    return seen.of(outcome::exact) == seen.sessions() ? 0 : 1;
}

int scrape() {
    const descriptor connection = connect_from("", port_number, 2s);
    write_all(connection.get(), "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    const until_closed got = read_until_closed(connection.get(), 10s);
    const std::size_t body = got.received.find("\r\n\r\n");
    if (got.how != ending::clean || !got.received.starts_with("HTTP/1.1 200 OK\r\n") || body == std::string::npos) {
        static_cast<void>(
            std::fprintf(stderr, "scrape: %s after %s\n", got.received.substr(0, 64).c_str(), name_of(got.how)));
        return 1;
    }
    static_cast<void>(std::fputs(got.received.c_str() + body + 4, stdout));
    return 0;
}

int flood(const std::string& from, int count) {
    const auto deadline = steady::now() + 120s;
    int opened = 0;
    int refused = 0;
    for (int n = 0; n < count && steady::now() < deadline; ++n) {
        const descriptor connection = connect_from(from, port_number, 2s);
        ++(connection.get() < 0 ? refused : opened);
    }
    std::printf("opened=%d refused=%d\n", opened, refused);
    return 0;
}

// True when the server has closed the connection: end of file is waiting.
bool has_closed(int connection) {
    pollfd ready{connection, POLLIN, 0};
    char probe = 0;
    return poll(&ready, 1, 0) == 1 && recv(connection, &probe, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
}

int hold(const std::string& first_from, int sources, int per_source, const std::string& served_from) {
    std::vector<descriptor> held;
    int unconnected = 0;
    for (int source = 0; source < sources; ++source) {
        for (int n = 0; n < per_source; ++n) {
            descriptor connection = connect_from(nth_address(first_from, source), port_number);
            if (connection.get() < 0) {
                ++unconnected;
            } else {
                held.push_back(std::move(connection));
            }
        }
    }
    // Each held connection gets the prompt, is closed by the server, or waits
    // silent in the queue while the server is full.
    enum class greeted { prompted, closed, silent };
    std::vector<greeted> greetings;
    const auto deadline = steady::now() + 20s;
    for (const descriptor& connection : held) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady::now());
        const std::string greeting = read_count(connection.get(), expected::opening.size(), std::max(left, 200ms));
        greetings.push_back(greeting == expected::opening  ? greeted::prompted
                            : has_closed(connection.get()) ? greeted::closed
                                                           : greeted::silent);
    }
    const auto count = [&](greeted kind) { return std::count(greetings.begin(), greetings.end(), kind); };
    int other_source_exact = -1;
    if (!served_from.empty()) {
        other_source_exact = run_session(served_from, exchanges[1]) == outcome::exact ? 1 : 0;
    }
    // The prompted answer first; those that waited are served after them.
    int exact = 0;
    int queued_exact = 0;
    for (const greeted kind : {greeted::prompted, greeted::silent}) {
        for (std::size_t i = 0; i < held.size(); ++i) {
            if (greetings[i] != kind ||
                (kind == greeted::silent && read_count(held[i].get(), expected::opening.size()) != expected::opening)) {
                continue;
            }
            const exchange& e = exchanges[i % exchanges.size()];
            write_all(held[i].get(), e.input);
            shutdown(held[i].get(), SHUT_WR);
            const until_closed got = read_until_closed(held[i].get(), session_patience);
            if (got.how == ending::clean && got.received == e.answer) {
                ++(kind == greeted::prompted ? exact : queued_exact);
            }
        }
    }
    std::printf(
        "held=%zu unconnected=%d prompted=%td closed=%td silent=%td exact=%d queued_exact=%d "
        "other_source_exact=%d\n",
        held.size(), unconnected, count(greeted::prompted), count(greeted::closed), count(greeted::silent), exact,
        queued_exact, other_source_exact);
    return 0;
}

double percentile(std::vector<double> values, int percent) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, values.size() * static_cast<std::size_t>(percent) / 100)];
}

// Enough descriptors for tens of thousands of connections.
void raise_descriptor_limit() {
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
}

int lay_out(int third_first, int third_step, int per_source, int seconds) {
    raise_descriptor_limit();
    std::vector<descriptor> held;
    int greeted = 0;
    for (int third = third_first; third < 256; third += std::max(third_step, 1)) {
        for (int fourth = 1; fourth < 255; ++fourth) {
            const std::string from = "127.1." + std::to_string(third) + "." + std::to_string(fourth);
            for (int n = 0; n < per_source; ++n) {
                descriptor connection = connect_from(from, port_number, 5s);
                greeted += read_count(connection.get(), expected::opening.size(), 5s) == expected::opening ? 1 : 0;
                held.push_back(std::move(connection));
            }
        }
    }
    std::printf("greeted=%d\n", greeted);
    static_cast<void>(std::fflush(stdout));
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const auto closed =
        std::count_if(held.begin(), held.end(), [](const descriptor& c) { return has_closed(c.get()); });
    std::printf("closed_meanwhile=%td\n", closed);
    return 0;
}

int idle(const std::string& first_from, int sources, int per_source, const std::string& fresh_from, int fresh) {
    raise_descriptor_limit();
    const auto started = steady::now();
    std::vector<descriptor> held;
    int greeted = 0;
    for (int source = 0; source < sources; ++source) {
        for (int n = 0; n < per_source; ++n) {
            descriptor connection = connect_from(nth_address(first_from, source), port_number, 5s);
            if (connection.get() >= 0) {
                greeted += read_count(connection.get(), expected::opening.size(), 5s) == expected::opening ? 1 : 0;
                held.push_back(std::move(connection));
            }
        }
    }
    const double holding_after_s = std::chrono::duration<double>(steady::now() - started).count();
    std::vector<double> latencies_ms;
    tally seen;
    for (int n = 0; n < fresh; ++n) {
        const auto begin = steady::now();
        seen.add(run_session(nth_address(fresh_from, n), exchanges[static_cast<std::size_t>(n) % exchanges.size()]));
        latencies_ms.push_back(std::chrono::duration<double, std::milli>(steady::now() - begin).count());
    }
    const auto closed =
        std::count_if(held.begin(), held.end(), [](const descriptor& c) { return has_closed(c.get()); });
    std::printf(
        "held=%zu greeted=%d holding_after_s=%.1f fresh=%d%s fresh_p50_ms=%.1f fresh_p99_ms=%.1f "
        "fresh_max_ms=%.1f closed_meanwhile=%td\n",
        held.size(), greeted, holding_after_s, fresh, seen.told("fresh_").c_str(), percentile(latencies_ms, 50),
        percentile(latencies_ms, 99), percentile(latencies_ms, 100), closed);
    return 0;
}

int extra(const std::string& from, int count, int kib) {
    int exact = 0;
    int clean = 0;
    for (int n = 0; n < count; ++n) {
        const descriptor connection = connect_from(from, port_number);
        write_all(connection.get(), "3\n" + std::string(static_cast<std::size_t>(kib) * 1024, 'z'));
        shutdown(connection.get(), SHUT_WR);
        const until_closed got = read_until_closed(connection.get());
        clean += got.how == ending::clean ? 1 : 0;
        exact += got.received == expected::session(expected::andway) ? 1 : 0;
    }
    // 4 MiB after the number, read while it is sent.
    const descriptor connection = connect_from(from, port_number);
    const std::string received = send_on_while_reading(connection.get(), "1\n", std::size_t{4} << 20U);
    std::printf("sessions=%d exact=%d clean_end=%d streaming_exact=%d\n", count, exact, clean,
                received == expected::session(expected::norway) ? 1 : 0);
    return 0;
}

int proxy_hold(const std::string& host, int count, const std::string& client) {
    std::vector<std::string> templates;
    for (std::size_t start = 0; start <= client.size();) {
        const std::size_t comma = std::min(client.find(',', start), client.size());
        templates.push_back(client.substr(start, comma - start));
        start = comma + 1;
    }
    std::vector<descriptor> held;
    for (int n = 1; n <= count; ++n) {
        std::string address = templates[static_cast<std::size_t>(n - 1) % templates.size()];
        const std::size_t mark = address.find('N');
        if (mark != std::string::npos) {
            address.replace(mark, 1, std::to_string(n));
        }
        descriptor connection = connect_to(host, port_number);
        if (connection.get() >= 0) {
            write_all(connection.get(), proxy_v2_header(address));
            held.push_back(std::move(connection));
        }
    }
    int greeted = 0;
    int closed = 0;
    for (const descriptor& connection : held) {
        const std::string greeting = read_count(connection.get(), expected::opening.size(), 5s);
        greeted += greeting == expected::opening ? 1 : 0;
        closed += greeting.empty() && has_closed(connection.get()) ? 1 : 0;
    }
    std::printf("held=%zu greeted=%d closed=%d\n", held.size(), greeted, closed);
    return 0;
}

int held(const std::string& from, int seconds) {
    const descriptor connection = connect_from(from, port_number);
    if (connection.get() < 0) {
        std::printf("greeted=0\n");
        return 1;
    }
    const bool greeted = read_count(connection.get(), expected::opening.size(), session_patience) == expected::opening;
    std::printf("greeted=%d\n", greeted ? 1 : 0);
    static_cast<void>(std::fflush(stdout));
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    write_all(connection.get(), "1\n");
    shutdown(connection.get(), SHUT_WR);
    const until_closed got = read_until_closed(connection.get(), session_patience);
    std::printf("answered=%d ending=%s\n", got.received == expected::norway ? 1 : 0,
                got.how == ending::clean ? "clean" : name_of(got.how));
    return 0;
}

int drip(const std::string& from, int interval_s, int limit_s) {
    const descriptor connection = connect_from(from, port_number);
    if (connection.get() < 0) {
        std::printf("connected=0\n");
        return 1;
    }
    const auto start = steady::now();
    const std::string greeting = read_count(connection.get(), expected::opening.size(), 20s);
    const auto limit = start + std::chrono::seconds(limit_s);
    std::size_t more_output = 0;
    bool cut = false;
    while (!cut && steady::now() < limit) {
        cut = !write_all(connection.get(), " ");
        pollfd ready{connection.get(), POLLIN, 0};
        if (!cut && poll(&ready, 1, interval_s * 1000) == 1) {
            char block[4096];
            const ssize_t got = read(connection.get(), block, sizeof block);
            cut = got <= 0;
            more_output += got > 0 ? static_cast<std::size_t>(got) : 0;
        }
    }
    const auto seconds = std::chrono::duration<double>(steady::now() - start).count();
    std::printf("prompted=%d cut=%d cut_after_s=%.1f more_output=%zu\n", greeting == expected::opening ? 1 : 0,
                cut ? 1 : 0, seconds, more_output);
    return 0;
}

int rate(int clients, int seconds, const std::string& first_from) {
    const auto deadline = steady::now() + std::chrono::seconds(seconds);
    std::mutex merge;
    std::vector<double> latencies_ms;
    tally seen;
    std::vector<std::thread> threads;
    threads.reserve(static_cast<std::size_t>(clients));
    const auto started = steady::now();
    for (int client = 0; client < clients; ++client) {
        threads.emplace_back([&, client] {
            // A host of its own for each client: no source limit is in the way.
            const std::string from = first_from.empty() ? std::string() : nth_address(first_from, client);
            std::vector<double> own;
            tally own_seen;
            for (auto n = static_cast<std::size_t>(client); steady::now() < deadline; ++n) {
                const auto begin = steady::now();
                own_seen.add(run_one(from, exchanges[n % exchanges.size()]));
                own.push_back(std::chrono::duration<double, std::milli>(steady::now() - begin).count());
            }
            const std::lock_guard<std::mutex> lock(merge);
            latencies_ms.insert(latencies_ms.end(), own.begin(), own.end());
            seen.add(own_seen);
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    const double elapsed = std::chrono::duration<double>(steady::now() - started).count();
    std::sort(latencies_ms.begin(), latencies_ms.end());
    const double p99 =
        latencies_ms.empty() ? 0 : latencies_ms[std::min(latencies_ms.size() - 1, latencies_ms.size() * 99 / 100)];
    std::printf("sessions=%zu per_second=%.0f p99_ms=%.2f%s\n", latencies_ms.size(),
                static_cast<double>(latencies_ms.size()) / elapsed, p99, seen.told().c_str());
    return 0;
}

int usage() {
    static_cast<void>(
        std::fputs("usage: serving_client "
                   "answers|scrape|flood|hold|idle|lay-out|extra|proxy-hold|held|drip|rate|web-answers|web-rate "
                   "PORT ...\n",
                   stderr));
    return 2;
}

int number(const char* text) {
    return static_cast<int>(std::strtol(text, nullptr, 10));
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> words(argv + 1, argv + argc);
    if (words.size() < 2) {
        return usage();
    }
    std::string command = words[0];
    if (command.starts_with("web-")) {
        command = command.substr(4);
        run_one = run_web_session;
        // A WebSocket's input has no end short of a close frame, which ends
        // the session unanswered: only the exchanges whose reading stops
        // before the input ends (at a newline, or a byte that is no digit).
        std::erase_if(exchanges, [](const exchange& e) { return e.consumed >= e.input.size(); });
        if (command != "answers" && command != "rate") {
            return usage();
        }
    }
    port_number = static_cast<std::uint16_t>(number(words[1].c_str()));
    const auto word = [&](std::size_t at) { return at < words.size() ? words[at] : std::string(); };
    if (command == "answers" && words.size() == 3) {
        return answers(words[2]);
    }
    if (command == "scrape" && words.size() == 2) {
        return scrape();
    }
    if (command == "flood" && words.size() == 4) {
        return flood(words[2], number(words[3].c_str()));
    }
    if (command == "hold" && (words.size() == 5 || words.size() == 6)) {
        return hold(words[2], number(words[3].c_str()), number(words[4].c_str()), word(5));
    }
    if (command == "idle" && words.size() == 7) {
        return idle(words[2], number(words[3].c_str()), number(words[4].c_str()), words[5], number(words[6].c_str()));
    }
    if (command == "lay-out" && words.size() == 6) {
        return lay_out(number(words[2].c_str()), number(words[3].c_str()), number(words[4].c_str()),
                       number(words[5].c_str()));
    }
    if (command == "extra" && words.size() == 5) {
        return extra(words[2], number(words[3].c_str()), number(words[4].c_str()));
    }
    if (command == "proxy-hold" && words.size() == 5) {
        port_number = static_cast<std::uint16_t>(number(words[2].c_str()));
        return proxy_hold(words[1], number(words[3].c_str()), words[4]);
    }
    if (command == "held" && words.size() == 4) {
        return held(words[2], number(words[3].c_str()));
    }
    if (command == "drip" && words.size() == 5) {
        return drip(words[2], number(words[3].c_str()), number(words[4].c_str()));
    }
    if (command == "rate" && (words.size() == 4 || words.size() == 5)) {
        return rate(number(words[2].c_str()), number(words[3].c_str()), word(4));
    }
    return usage();
}
