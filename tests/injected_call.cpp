// Code injected into the server with LD_PRELOAD, as an attacker who got a
// library loaded into it would inject it. It poses as a sanitizer's
// runtime, exporting the name one exports, and once the server waits for
// its first events, and so serves under its sandbox, it makes the call that
// PENNONRY_INJECTED_CALL names:
//   open            opens a system file; the server exits 99 if it could
//   getppid         a call only a sanitizer's runtime makes
//   fork            a new process; the child exits at once
//   prlimit-other   reads another process's descriptor limit, that of the
//                   process PENNONRY_INJECTED_PID names
//   prlimit-cpu     reads the server's own processor time limit
//   prlimit-nofile  reads the server's own descriptor limit, as it may
// Then it waits as the server asked.

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>

namespace {

using epoll_wait_function = int (*)(int, epoll_event*, int, int);

// Looked up before the server sandboxes itself: later, no lock may be taken.
epoll_wait_function real_epoll_wait = nullptr;
std::string_view injected_call;
pid_t other_process = 0;
bool made = false;

[[gnu::constructor]] void prepare() {
    real_epoll_wait = reinterpret_cast<epoll_wait_function>(dlsym(RTLD_NEXT, "epoll_wait"));
    const char* const call = std::getenv("PENNONRY_INJECTED_CALL");
    injected_call = call == nullptr ? "" : call;
    const char* const pid = std::getenv("PENNONRY_INJECTED_PID");
    other_process = pid == nullptr ? 0 : static_cast<pid_t>(std::strtol(pid, nullptr, 10));
}

void make_injected_call() {
    rlimit limit{};
    if (injected_call == "open") {
        if (open("/etc/passwd", O_RDONLY | O_CLOEXEC) >= 0) {
            _exit(99);
        }
    } else if (injected_call == "getppid") {
        syscall(SYS_getppid);
    } else if (injected_call == "fork") {
        if (fork() == 0) {
            _exit(0);
        }
    } else if (injected_call == "prlimit-other") {
        prlimit(other_process, RLIMIT_NOFILE, nullptr, &limit);
    } else if (injected_call == "prlimit-cpu") {
        prlimit(0, RLIMIT_CPU, nullptr, &limit);
    } else if (injected_call == "prlimit-nofile") {
        prlimit(0, RLIMIT_NOFILE, nullptr, &limit);
    }
}

}  // namespace

// The name a sanitizer's runtime exports.
// NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp): the name is the point
extern "C" [[gnu::visibility("default")]] void __sanitizer_print_stack_trace() {}

// In the C library's place, under its name and with its parameters.
// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name)
extern "C" [[gnu::visibility("default")]] int epoll_wait(int events, epoll_event* ready, int most, int timeout_ms) {
    if (!made) {
        made = true;
        make_injected_call();
    }
    return real_epoll_wait(events, ready, most, timeout_ms);
}
