// The settings shipped beside the program (the systemd service, the HAProxy
// example, the Kubernetes manifest) that must outlast a session or repeat
// one of its limits, held to
// the program's own constants, so that changing a deadline or a limit in
// one place shows where else it must change.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "built_program.hpp"
#include "child_process.hpp"
#include "connection_table.hpp"
#include "connections.hpp"
#include "phase_lengths.hpp"
#include "server_fixture.hpp"
#include "starting.hpp"

namespace {

using namespace std::chrono_literals;

// The longest a session can last: behind a balancer, its header's time and
// then a session's own deadlines, one after another.
constexpr std::chrono::milliseconds longest_session{header_deadline_ms + number_deadline_ms + answer_deadline_ms +
                                                    linger_deadline_ms};

std::string shipped(const std::string& path) {
    std::ifstream file(std::filesystem::path(source_directory) / path);
    std::ostringstream text;
    text << file.rdbuf();
    EXPECT_FALSE(text.str().empty()) << path;
    return text.str();
}

// The number after `setting` in `text`, or -1.
long number_after(const std::string& text, const std::string& setting) {
    std::smatch match;
    if (!std::regex_search(text, match, std::regex(setting + R"((\d+))"))) {
        return -1;
    }
    return std::stol(match[1]);
}

// The time a player has for a number, as the manual tells it; the page's
// own words are made from the same constant when it is built.
TEST(shipped_settings, the_manual_tells_the_time_for_a_number_as_the_program_keeps_it) {
    const std::string manual = shipped("packaging/pennonryd.8");
    const long seconds = number_deadline_ms / 1000;
    const std::string waited = seconds == 60 ? "a minute" : std::to_string(seconds) + " seconds";
    for (const std::string& told :
         {"A session has " + std::to_string(seconds) + " seconds from its accept to send its number",
          "its number within " + std::to_string(seconds) + " seconds of the upgrade",
          "no selection came for " + waited}) {
        EXPECT_NE(manual.find(told), std::string::npos) << told;
    }
}

TEST(shipped_settings, the_service_waits_out_the_longest_session_when_stopped) {
    const std::string unit = shipped("packaging/pennonry.service.in");
    EXPECT_GT(std::chrono::seconds(number_after(unit, "\nTimeoutStopSec=")), longest_session);
}

// The address space the server maps at its largest (behind a balancer, with
// a header reader for every slot, scraped, and with a web listener), from
// /proc once its first log line says it serves.
long server_address_space_kib() {
    std::uint16_t port = 0;
    const descriptor listener = listen_on_loopback(port);
    pipe_ends errors = make_pipe();
    const pid_t server = launch(pennonryd_executable,
                                {.input = listener.get(),
                                 .errors = errors.write_end.get(),
                                 .arguments = {"--proxy-from=::1", "--metrics=127.0.0.1:" + std::to_string(free_port()),
                                               "--web=127.0.0.1:" + std::to_string(free_port())}});
    errors.write_end.reset();
    std::string first_line;
    while (first_line.find('\n') == std::string::npos) {
        const std::string more = read_count(errors.read_end.get(), 1, 5s);
        if (more.empty()) {
            break;
        }
        first_line += more;
    }
    long peak_kib = -1;
    std::ifstream status("/proc/" + std::to_string(server) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmPeak:", 0) == 0) {
            peak_kib = std::stol(line.substr(7));
        }
    }
    kill(server, SIGTERM);
    wait_for(server);
    return peak_kib;
}

TEST(shipped_settings, the_service_limits_hold_the_whole_table) {
    const std::string unit = shipped("packaging/pennonry.service.in");
    EXPECT_EQ(number_after(unit, "\nLimitNOFILE="), long{max_connection_slots});
    if (!release_or_package_build) {
        GTEST_SKIP() << "the address space is held to a Release or package build's (a sanitizer maps terabytes)";
    }
    const long mapped_kib = server_address_space_kib();
    ASSERT_GT(mapped_kib, 0);
    const long limit_mib = number_after(unit, "\nLimitAS=");
    // The stack may grow by a few pages beyond what it has touched so far.
    EXPECT_GT(limit_mib * 1024, mapped_kib + 1024) << "the server maps " << mapped_kib << " KiB";
    EXPECT_LT(limit_mib * 1024, mapped_kib * 2) << "the limit stands far above what the server maps";
}

TEST(shipped_settings, the_haproxy_example_outlasts_a_session_and_keeps_the_per_source_limit) {
    const std::string configuration = shipped("packaging/examples/haproxy.cfg");
    EXPECT_GT(std::chrono::seconds(number_after(configuration, R"(\n +timeout client )")), longest_session);
    EXPECT_GT(std::chrono::seconds(number_after(configuration, R"(\n +timeout server )")), longest_session);
    EXPECT_GE(std::chrono::seconds(number_after(configuration, R"(\n +timeout client-fin )")),
              std::chrono::milliseconds(linger_deadline_ms));
    EXPECT_EQ(number_after(configuration, R"(sc0_conn_cur gt )"), long{max_sessions_per_source});
}

TEST(shipped_settings, the_kubernetes_manifest_lets_a_pod_end_its_sessions_after_its_pause) {
    const std::string manifest = shipped("packaging/kubernetes/pennonry.yaml");
    const std::chrono::seconds pause(number_after(manifest, R"(preStop:\s+sleep:\s+seconds: )"));
    EXPECT_GT(pause, 0s);
    EXPECT_GT(std::chrono::seconds(number_after(manifest, R"(terminationGracePeriodSeconds: )")),
              pause + longest_session);
}

}  // namespace
