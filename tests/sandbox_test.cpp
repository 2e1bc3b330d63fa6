// The sandbox: once it serves, however it was started, the server has set
// no-new-privileges and runs under its own seccomp filter; a call it gave up,
// made from inside it (a debugger calling into it), fails or ends it with
// SIGSYS, and where it only failed the server answers on as before.

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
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

// This environment with `library` preloaded after whatever is preloaded
// already (libfaketime, under reprotest).
std::vector<std::string> preloading(const std::string& library) {
    std::vector<std::string> environment = this_environment();
    for (std::string& variable : environment) {
        if (variable.starts_with("LD_PRELOAD=")) {
            variable.append(":").append(library);
            return environment;
        }
    }
    environment.push_back("LD_PRELOAD=" + library);
    return environment;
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
    std::vector<std::string> environment = preloading(library);
    environment.emplace_back("FAKETIME=-60y");
    start({.environment = environment});
    {
        const std::vector<descriptor> held = greeted(loopback_host(2), 16);
        EXPECT_TRUE(closed_at_once(connect_from(loopback_host(2), port)));
    }
    EXPECT_EQ(session(loopback_host(3), "3\n"), expected::session(expected::andway));
    const pid_t faked = server;
    const std::string log = stop_and_check();  // exit status 0: nothing it did at exit was refused
    EXPECT_EQ(lines_with(log, "closed a connection from 127.0.0.2 at once at the per-source limit").size(), 1U) << log;
    // What the library made for the server and could not remove from inside its sandbox
    for (const char* made : {"faketime_shm_", "sem.faketime_sem_"}) {
        std::filesystem::remove(std::string("/dev/shm/") + made + std::to_string(faked));
    }
}

// A system call the server is made to make. A path, when given, is the first
// argument; the numbers follow it.
struct forbidden_call {
    std::string name;
    long number;  // x86-64 numbering
    std::string path;
    std::vector<long> numbers;
    bool ends_it;  // else it fails with EACCES, and the server answers on
};

// gdb commands that make `call` inside a server waiting in epoll_wait: the
// thread goes back to that wait's own syscall instruction with the call's
// number and arguments, steps over it, prints what it returned, and goes back
// to its wait. Only general registers are written: gdb 13 cannot write back
// the extended state of processors with AMX, which its `call` command does.
std::vector<std::string> gdb_commands_making(const forbidden_call& call) {
    constexpr std::array saved = {"rip", "rax", "orig_rax", "rdi", "rsi", "rdx",
                                  "r10", "r8",  "r9",       "rcx", "r11", "eflags"};
    constexpr std::array argument_registers = {"rdi", "rsi", "rdx", "r10", "r8", "r9"};
    std::vector<std::string> commands = {"x/i $pc - 2"};  // the wait's syscall instruction, shown for the check
    for (const char* name : saved) {
        commands.push_back(std::string("set $saved_") + name + " = $" + name);
    }
    std::vector<std::string> arguments;
    if (!call.path.empty()) {
        // below the red zone of the stopped thread's stack
        commands.push_back("set {char[" + std::to_string(call.path.size() + 1) + "]} ($rsp - 1024) = \"" + call.path +
                           "\"");
        arguments.emplace_back("$rsp - 1024");
    }
    for (const long number : call.numbers) {
        arguments.push_back(std::to_string(number));
    }
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        commands.push_back(std::string("set $") + argument_registers.at(i) + " = " + arguments[i]);
    }
    commands.insert(commands.end(),
                    {"set $orig_rax = -1", "set $rip = $saved_rip - 2", "set $rax = " + std::to_string(call.number),
                     "stepi", R"(printf "returned %ld\n", $rax)"});
    for (const char* name : saved) {
        commands.push_back(std::string("set $") + name + " = $saved_" + name);
    }
    // the wait, made again as the kernel restarts an interrupted one
    commands.insert(commands.end(), {"set $rip = $saved_rip - 2", "set $rax = $saved_orig_rax", "set $orig_rax = -1"});
    return commands;
}

// Makes `call` inside the running server with gdb, for 30 seconds at the
// most, and returns what gdb said.
std::string made_inside(pid_t server, const forbidden_call& call) {
    std::vector<std::string> arguments = {"30", "/usr/bin/gdb", "-p", std::to_string(server), "-batch", "-nx"};
    for (const std::string& command : gdb_commands_making(call)) {
        arguments.insert(arguments.end(), {"-ex", command});
    }
    const program_run gdb = run_program("/usr/bin/timeout", {.arguments = arguments});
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
    if (target_processor != "x86_64") {
        GTEST_SKIP() << "the calls are made with x86-64's registers and numbers";
    }
    const std::filesystem::path kept =
        std::filesystem::temp_directory_path() / ("pennonry-sandbox-" + std::to_string(getpid()));
    std::ofstream(kept).put('x');
    const std::vector<forbidden_call> calls = {
        {"open", 2, "/etc/hostname", {0}, false},
        {"unlink", 87, kept.string(), {}, false},
        {"execve", 59, "/bin/true", {0, 0}, true},
        {"socket", 41, "", {AF_INET, SOCK_STREAM, 0}, true},
        {"fork", 57, "", {}, true},
        {"clone, as the C library's fork makes it", 56, "", {SIGCHLD, 0, 0, 0, 0}, true},
        {"getpid in x32 numbering: another architecture", 0x40000027L, "", {}, true},
    };
    for (const forbidden_call& call : calls) {
        SCOPED_TRACE(call.name);
        start();
        if (start_line.find("loosened for its sanitizer") != std::string::npos) {
            GTEST_SKIP() << "a sanitizer's runtime opens files and starts a tracer: its build loosens the sandbox";
        }
        const std::string said = made_inside(server, call);
        ASSERT_NE(said.find(">:\tsyscall"), std::string::npos) << "not stopped in a system call: " << said;
        if (call.ends_it) {
            const int ended_by = ending_signal(server);
            EXPECT_EQ(ended_by, SIGSYS) << said;
            if (ended_by < 0) {
                kill(server, SIGKILL);  // it lives on: no sandbox stopped the call
            }
            waitpid(server, nullptr, 0);
            server = -1;
            continue;
        }
        EXPECT_NE(said.find("returned -13\n"), std::string::npos) << said;  // -EACCES
        EXPECT_EQ(ending_signal(server), -1) << said;
        EXPECT_EQ(session(loopback_host(2), "2\n"), expected::session(expected::xorway));
        stop_and_check();
    }
    EXPECT_TRUE(std::filesystem::remove(kept)) << "the server removed a file";
}

// Code injected into the server (tests/injected_call.cpp, preloaded) makes a
// call once the server serves, posing as a sanitizer's runtime: the server
// does not loosen its sandbox for it, and the call fails or ends it.
TEST_F(served, code_injected_into_it_gains_nothing_by_posing_as_a_sanitizer) {
    if (sanitizer_build) {
        GTEST_SKIP() << "a sanitizer's build loosens its sandbox for its runtime, which must be loaded first of all";
    }
    start();
    // What the start line says of the sandbox; the slots before it may be
    // one fewer where a library preloaded already (libfaketime, under
    // reprotest) holds a descriptor of its own.
    const auto sandbox_told = [](const std::string& line) { return line.substr(line.find("; sandboxed")); };
    const std::string plain_start = sandbox_told(start_line);
    stop_and_check();
    struct injected_case {
        std::string call;
        bool ends_it;  // with SIGSYS; else it fails and the server answers on
    };
    const std::vector<injected_case> calls = {
        {"getppid", true},     {"fork", true},  {"prlimit-other", true},
        {"prlimit-cpu", true}, {"open", false}, {"prlimit-nofile", false},
    };
    for (const injected_case& c : calls) {
        SCOPED_TRACE(c.call);
        std::vector<std::string> environment = preloading(std::string(injected_call_library));
        environment.push_back("PENNONRY_INJECTED_CALL=" + c.call);
        environment.push_back("PENNONRY_INJECTED_PID=" + std::to_string(getpid()));
        start({.environment = environment});
        EXPECT_EQ(sandbox_told(start_line), plain_start) << "its sandbox is not the same";
        if (c.ends_it) {
            EXPECT_EQ(ending_signal(server), SIGSYS);
            kill(server, SIGKILL);
            waitpid(server, nullptr, 0);
            server = -1;
            continue;
        }
        EXPECT_EQ(session(loopback_host(2), "2\n"), expected::session(expected::xorway));
        stop_and_check();
    }
}

}  // namespace
