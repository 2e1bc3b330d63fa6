// The sandbox: once it serves, however it was started, the server has set
// no-new-privileges and runs under its own seccomp filter; a call it gave up,
// made from inside it (a debugger calling into it), fails or ends it with
// SIGSYS, and where it only failed the server answers on as before.

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "server_fixture.hpp"

namespace {

// The fields of /proc/PID/status that tell the sandbox.
std::map<std::string, std::string> sandbox_status(pid_t process) {
    std::map<std::string, std::string> fields;
    std::ifstream status("/proc/" + std::to_string(process) + "/status");
    for (std::string line; std::getline(status, line);) {
        const std::size_t colon = line.find(':');
        const std::string name = line.substr(0, colon);
        if (name == "NoNewPrivs" || name == "Seccomp" || name == "Seccomp_filters") {
            fields[name] = line.substr(line.find_first_not_of(" \t", colon + 1));
        }
    }
    return fields;
}

TEST_F(served, every_way_of_starting_it_is_sandboxed) {
    std::uint16_t handed_port = 0;
    const descriptor handed = listen_on_loopback(handed_port);
    const descriptor nothing = dev_null();
    const std::uint16_t own_port = free_port();
    struct start_case {
        std::string name;
        child_setup setup;
        std::uint16_t port;
    };
    const std::vector<start_case> starts = {
        {"a listening socket on standard input", {}, port},
        {"LISTEN_FDS", {.input = nothing.get(), .handed_over = {handed.get()}}, handed_port},
        {"--listen",
         {.input = nothing.get(), .arguments = {"--listen=127.0.0.1:" + std::to_string(own_port)}},
         own_port},
    };
    for (const start_case& c : starts) {
        SCOPED_TRACE(c.name);
        start(c.setup);
        EXPECT_NE(start_line.find("; sandboxed: a filter of its system calls"), std::string::npos) << start_line;
        const std::map<std::string, std::string> status = sandbox_status(server);
        EXPECT_EQ(status.at("NoNewPrivs"), "1");
        EXPECT_EQ(status.at("Seccomp"), "2");
        EXPECT_GE(std::stoi(status.at("Seccomp_filters")), 1);
        for (int player = 0; player < 5; ++player) {
            EXPECT_EQ(session_on(c.port, loopback_host(2 + player), "3\n"), expected::session(expected::andway));
        }
        stop_and_check();
    }
}

TEST_F(served, without_the_sandbox_it_says_so_and_gives_nothing_up) {
    start({.arguments = {"--no-sandbox"}});
    EXPECT_NE(start_line.find("; not sandboxed (--no-sandbox)"), std::string::npos) << start_line;
    EXPECT_EQ(sandbox_status(server).at("Seccomp"), "0");
    EXPECT_EQ(session(loopback_host(2), "1\n"), expected::session(expected::norway));
}

// What reprotest preloads into a build's tests: libfaketime, whose clock
// reads below zero when set years back, and which removes its own shared
// memory at exit.
TEST_F(served, a_faked_clock_and_a_library_preloaded_into_it_change_nothing) {
    const std::string library = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1";
    if (!std::filesystem::exists(library)) {
        GTEST_SKIP() << "libfaketime is not installed";
    }
    if (dlsym(RTLD_DEFAULT, "__sanitizer_print_stack_trace") != nullptr) {
        GTEST_SKIP() << "a sanitizer's runtime must be loaded first of all, before any library preloaded";
    }
    std::vector<std::string> environment = this_environment();
    environment.push_back("LD_PRELOAD=" + library);
    environment.emplace_back("FAKETIME=-60y");
    start({.environment = environment});
    {
        const std::vector<descriptor> held = greeted(loopback_host(2), 16);
        EXPECT_TRUE(closed_at_once(connect_from(loopback_host(2), port)));
    }
    EXPECT_EQ(session(loopback_host(3), "3\n"), expected::session(expected::andway));
    const std::string log = stop_and_check();  // exit status 0: nothing it did at exit was refused
    EXPECT_EQ(lines_with(log, "closed a connection from 127.0.0.2 at once at the per-source limit").size(), 1U) << log;
}

// Calls `call` inside the running server with gdb, for 30 seconds at the
// most, and returns what gdb said.
std::string called_inside(pid_t server, const std::string& call) {
    const program_run gdb = run_program(
        "/usr/bin/timeout",
        {.arguments = {"30", "/usr/bin/gdb", "-p", std::to_string(server), "-batch", "-nx", "-ex", "call " + call}});
    return gdb.output + gdb.errors;
}

// How a server ended, once it has, or -1 while it runs.
int ending_signal(pid_t server) {
    siginfo_t ended{};
    for (int tries = 0; tries < 100; ++tries) {
        if (waitid(P_PID, static_cast<id_t>(server), &ended, WEXITED | WNOHANG | WNOWAIT) == 0 && ended.si_pid != 0) {
            return ended.si_code == CLD_KILLED || ended.si_code == CLD_DUMPED ? ended.si_status : 0;
        }
        usleep(20000);
    }
    return -1;
}

TEST_F(served, calls_it_gave_up_fail_or_end_it) {
    if (!std::filesystem::exists("/usr/bin/gdb") || geteuid() != 0) {
        GTEST_SKIP() << "calling into the server takes gdb, and root to attach to a process it did not start";
    }
    struct forbidden {
        std::string call;
        bool ends_it;  // else it fails, and the server answers on
    };
    const std::filesystem::path kept =
        std::filesystem::temp_directory_path() / ("pennonry-sandbox-" + std::to_string(getpid()));
    std::ofstream(kept).put('x');
    const std::vector<forbidden> calls = {
        {"(int)open(\"/etc/hostname\", 0)", false},
        {"(int)unlink(\"" + kept.string() + "\")", false},
        {"(int)execve(\"/bin/true\", (char**)0, (char**)0)", true},
        {"(int)socket(2, 1, 0)", true},
        {"(int)fork()", true},
        {"(long)syscall(0x40000027L)", true},  // getpid in x32 numbering: another architecture
    };
    for (const forbidden& c : calls) {
        SCOPED_TRACE(c.call);
        start();
        if (start_line.find("loosened for its sanitizer") != std::string::npos) {
            GTEST_SKIP() << "a sanitizer's runtime opens files and starts a tracer: its build loosens the sandbox";
        }
        const std::string said = called_inside(server, c.call);
        if (c.ends_it) {
            const int ended_by = ending_signal(server);
            EXPECT_EQ(ended_by, SIGSYS) << said;
            if (ended_by < 0) {
                kill(server, SIGKILL);  // it lives on: no sandbox stopped the call
            }
            waitpid(server, nullptr, 0);
            server = -1;
            continue;
        }
        EXPECT_NE(said.find("= -1"), std::string::npos) << said;
        EXPECT_EQ(ending_signal(server), -1) << said;
        EXPECT_EQ(session(loopback_host(2), "2\n"), expected::session(expected::xorway));
        stop_and_check();
    }
    EXPECT_TRUE(std::filesystem::remove(kept)) << "the server removed a file";
}

}  // namespace
