// The settings shipped beside the program (the systemd service, the HAProxy
// example, the Kubernetes manifest) that must outlast a session or repeat
// one of its limits, held to
// the program's own constants, so that changing a deadline or a limit in
// one place shows where else it must change.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "built_program.hpp"
#include "connection_table.hpp"
#include "serving.hpp"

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

TEST(shipped_settings, the_service_waits_out_the_longest_session_when_stopped) {
    const std::string unit = shipped("packaging/pennonry.service.in");
    EXPECT_GT(std::chrono::seconds(number_after(unit, "\nTimeoutStopSec=")), longest_session);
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
