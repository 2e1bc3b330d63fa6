#include "sandbox.hpp"

#include <linux/landlock.h>
#include <seccomp.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <span>

#include "build.hpp"

namespace {

// The system calls the server makes once it serves, and who makes each.
// A call made later without being listed here ends the server, in every
// test: add it here, with its reason.
constexpr std::array allowed_calls = {
    "epoll_wait",       // the event loop's wait (and its variant)
    "epoll_pwait",      //
    "epoll_ctl",        // what it waits for on each descriptor
    "read",             // the stop requests, from the signal descriptor
    "accept4",          // taking a connection off a listener's queue
    "recvfrom",         // what a connection sends
    "sendmsg",          // the dialogue, the page, an answer to a scrape
    "sendto",           // a log line, where standard error is a socket
    "write",            // a log line, elsewhere
    "lseek",            // the end of a log file under a file-size limit (and on 32-bit systems:)
    "_llseek",          //
    "poll",             // room for a log line on a pipe shared with others (and where there is no poll:)
    "ppoll",            //
    "shutdown",         // the end of a session's output, before its lingering close
    "close",            // a connection, the spare descriptor
    "eventfd2",         // the spare descriptor, made again without a path
    "pread64",          // the memory figure for a scrape, from a descriptor opened before
    "clock_gettime",    // the processor clock for a scrape (the vDSO answers the others; on 32-bit systems:)
    "clock_gettime64",  //
    "brk",              // the C library's memory (mmap and mprotect: below)
    "munmap",           //
    "restart_syscall",  // a wait resumed after a stop and a continue (SIGSTOP, SIGCONT)
    "exit_group",       // the end
};

// Calls that only fail, as a file system that is not there would: the C
// library may look for a file, and does without it; a library preloaded
// into the server (libfaketime under reprotest) may remove its own at exit.
constexpr std::array failing_calls = {"open", "openat", "unlink", "unlinkat"};

// Memory may be mapped and protected, never executable.
constexpr std::array without_exec = {"mmap", "mprotect"};

// The descriptor limit, read again and raised where it may be: the
// server's own (process 0, itself), and that limit alone.
constexpr std::array own_descriptor_limit = {"prlimit64"};

// The sanitizers' runtimes, in the test builds that have one, make calls of
// their own: to report, and at the end to check for leaks, reading /proc
// from a thread that stops the others. There, and only there, they are
// allowed, opening files among them, and the file system stays.
constexpr std::array sanitizer_calls = {
    "madvise",
    "mremap",
    "getpid",
    "getppid",
    "gettid",
    "tgkill",
    "rt_sigprocmask",
    "rt_sigaction",
    "rt_sigreturn",
    "sigaltstack",
    "sched_yield",
    "clone",
    "clone3",
    "ptrace",
    "wait4",
    "prctl",
    "futex",
    "set_robust_list",
    "rseq",
    "readlink",
    "newfstatat",
    "fstat",
    "lseek",
    "getdents",
    "getdents64",
    "exit",
    "dup",
    "dup3",
    "pipe2",
    "uname",
    "getrandom",
    "sysinfo",
    "nanosleep",
    "clock_nanosleep",
    "mlock",
    "munlock",
    "prlimit64",
};

// Gives up the file system: a ruleset that handles every right over files
// the kernel knows and grants none.
int give_up_file_system() {
    const long abi = syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
    if (abi < 1) {
        return 0;  // no Landlock here: the filter below forbids opening files all the same
    }
    // ABI 1 knows 13 rights, 2 adds REFER, 3 TRUNCATE, 5 IOCTL_DEV.
    const unsigned rights = 13U + (abi >= 2 ? 1U : 0U) + (abi >= 3 ? 1U : 0U) + (abi >= 5 ? 1U : 0U);
    landlock_ruleset_attr ruleset{};
    ruleset.handled_access_fs = (std::uint64_t{1} << rights) - 1;
    const long handle = syscall(SYS_landlock_create_ruleset, &ruleset, sizeof ruleset, 0);
    if (handle < 0) {
        return 0;
    }
    const long restricted = syscall(SYS_landlock_restrict_self, handle, 0);
    close(static_cast<int>(handle));
    return restricted == 0 ? static_cast<int>(abi) : 0;
}

// Adds `action` for each call of `names`, with `conditions`; false when one
// is unknown to libseccomp or cannot be added.
template <std::size_t count>
bool add_calls(scmp_filter_ctx filter, std::uint32_t action, const std::array<const char*, count>& names,
               std::span<const scmp_arg_cmp> conditions = {}) {
    return std::ranges::all_of(names, [&](const char* name) {
        const int call = seccomp_syscall_resolve_name(name);
        return call != __NR_SCMP_ERROR &&
               seccomp_rule_add_array(filter, action, call, static_cast<unsigned>(conditions.size()),
                                      conditions.data()) == 0;
    });
}

start_problem install_filter(bool sanitized) {
    scmp_filter_ctx filter = seccomp_init(SCMP_ACT_KILL_PROCESS);
    if (filter == nullptr) {
        return problem("cannot sandbox itself: seccomp_init failed");
    }
    // A call made under another architecture's numbering ends the process too.
    const bool architecture_checked = seccomp_attr_set(filter, SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_KILL_PROCESS) == 0;
    // The third argument (the protection) without PROT_EXEC.
    const std::array<scmp_arg_cmp, 1> no_exec = {
        {{.arg = 2, .op = SCMP_CMP_MASKED_EQ, .datum_a = PROT_EXEC, .datum_b = 0}}};
    const std::array<scmp_arg_cmp, 2> itself_for_descriptors = {
        {{.arg = 0, .op = SCMP_CMP_EQ, .datum_a = 0, .datum_b = 0},
         {.arg = 1, .op = SCMP_CMP_EQ, .datum_a = RLIMIT_NOFILE, .datum_b = 0}}};
    const bool added = architecture_checked && add_calls(filter, SCMP_ACT_ALLOW, allowed_calls) &&
                       add_calls(filter, SCMP_ACT_ALLOW, without_exec, no_exec) &&
                       add_calls(filter, SCMP_ACT_ALLOW, own_descriptor_limit, itself_for_descriptors) &&
                       add_calls(filter, sanitized ? SCMP_ACT_ALLOW : SCMP_ACT_ERRNO(EACCES), failing_calls) &&
                       (!sanitized || add_calls(filter, SCMP_ACT_ALLOW, sanitizer_calls));
    const int loaded = added ? seccomp_load(filter) : -1;
    seccomp_release(filter);
    if (loaded != 0) {
        return problem("cannot sandbox itself: its seccomp filter was not %s (%s)", added ? "loaded" : "made",
                       strerrordesc_np(loaded < 0 ? -loaded : EINVAL));
    }
    return {};
}

}  // namespace

start_problem enter_sandbox(sandbox_report& report) {
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
        return problem("cannot sandbox itself: no-new-privileges refused (%s)", strerrordesc_np(errno));
    }
    report.loosened = built_with_a_sanitizer;
    report.landlock_abi = report.loosened ? 0 : give_up_file_system();
    return install_filter(report.loosened);
}
