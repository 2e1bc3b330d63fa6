#pragma once

// The system calls the server's sandbox lets it make once it serves (see
// sandbox.hpp), by name, with the conditions on their arguments told
// beside them; kept apart so that the calls a build makes on another
// architecture can be held to the same lists.

#include <sys/mman.h>
#include <sys/resource.h>

#include <array>
#include <cstdint>

// A condition on one argument of a call: its value, masked, must equal
// `equals`.
struct argument_condition {
    unsigned argument;
    std::uint64_t mask;
    std::uint64_t equals;
};

// The system calls the server makes once it serves, and who makes each: a
// call not listed ends it, in every test. Each is named as the C library
// makes it on every architecture the server is built for (libseccomp passes
// over a name an architecture lacks): socketcall on 32-bit x86, ppoll and
// epoll_pwait alone on arm64, 64-bit time and offsets on 32-bit systems.
inline constexpr std::array allowed_calls = {
    "epoll_wait",       // the event loop's wait (and its variant)
    "epoll_pwait",      //
    "epoll_ctl",        // what it waits for on each descriptor
    "read",             // the stop requests, from the signal descriptor
    "accept4",          // taking a connection off a listener's queue
    "recvmsg",          // what a connection sends, and what is left of it unread
    "sendmsg",          // the dialogue, the page, an answer to a scrape
    "sendto",           // a log line, where standard error is a socket (and as socketcall asks:)
    "send",             //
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
inline constexpr std::array failing_calls = {"open", "openat", "unlink", "unlinkat"};

// Memory may be mapped and protected, never executable (mmap2 on 32-bit
// systems): the protection, the third argument, without PROT_EXEC.
inline constexpr std::array without_exec = {"mmap", "mmap2", "mprotect"};
inline constexpr std::array no_exec = {argument_condition{2, PROT_EXEC, 0}};

// The descriptor limit, read again and raised where it may be: the
// server's own (process 0, itself), and that limit alone.
inline constexpr std::array own_descriptor_limit = {"prlimit64"};
inline constexpr std::array itself_for_descriptors = {argument_condition{0, ~std::uint64_t{0}, 0},
                                                      argument_condition{1, ~std::uint64_t{0}, RLIMIT_NOFILE}};

// The sanitizers' runtimes, in the test builds that have one, make calls of
// their own: to report, and at the end to check for leaks, reading /proc
// from a thread that stops the others. There, and only there, they are
// allowed, opening files among them, and the file system stays.
inline constexpr std::array sanitizer_calls = {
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
