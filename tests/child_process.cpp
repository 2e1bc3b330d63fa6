/*
 * Starts a program in a child process under conditions a test chooses, and gives the test the
 * pipes, sockets and timed reads to talk to it. launch prepares all memory before the fork; the
 * child then sets up its descriptors, limits, signals and filters in a fixed order and ends in
 * exec, or exits with 127 when a checked step fails. The process id it returns goes to has_ended,
 * which only looks, and to wait_for, which collects the child. Reading to the end of a stream goes
 * through read_until_closed, whose verdict read_to_end turns into text or an exception.
 * Descriptors are owned by `descriptor` objects, and the functions that take a plain int leave it
 * open.
 */
#include "child_process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <stdexcept>
#include <thread>

namespace {

// The test process itself may have been started without some of its
// standard streams; a pipe must never land on 0, 1 or 2, where the child's
// set-up would mistake it for one of them.
const bool standard_streams_held = [] {
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) < 0) {
            static_cast<void>(open("/dev/null", O_RDWR));  // lands on `fd`, the lowest free
        }
    }
    // Writing to a child that has already ended must fail, not kill the test.
    static_cast<void>(signal(SIGPIPE, SIG_IGN));
    return true;
}();

// Milliseconds left for poll, cut down to whole ones. A deadline already past gives 0, which makes
// poll look once and return; a negative number would make it wait without end.
int remaining_ms(std::chrono::steady_clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return static_cast<int>(std::max<long long>(left.count(), 0));
}

// _exit skips the exit handlers and buffered output copied from the test process, which would
// otherwise run or be written twice. The parent sees exit status 127.
[[noreturn]] void child_fails() {
    _exit(127);
}

// Installs `filter`, which the program keeps across exec.
template <std::size_t length>
void install_filter(std::array<sock_filter, length>& filter) {
    const sock_fprog program{static_cast<unsigned short>(filter.size()), filter.data()};
    // Without no_new_privs the kernel refuses a filter from an unprivileged process. Both settings
    // last across exec.
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
        child_fails();
    }
}

// A seccomp filter that makes socket(2) refuse IPv6 as a system without it
// does.
void refuse_ipv6() {
    // The jump counts are relative to the next instruction, so adding or removing one means
    // counting again. A call from another architecture is allowed at once, since its numbers mean
    // other calls. If the call is not socket, 3 instructions are skipped to reach the last line,
    // which allows it; a family other than AF_INET6 skips 1 to the same place.
    std::array<sock_filter, 9> filter = {{
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_socket, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AF_INET6, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EAFNOSUPPORT & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    }};
    install_filter(filter);
}

// A seccomp filter that makes epoll_ctl(2) refuse to add `descriptor` as a
// system out of watches does.
void refuse_to_watch(int descriptor) {
    // Laid out like the filter above, with three tests in a row: the call, its operation (args[1])
    // and the descriptor (args[2]). Each mismatch jumps to the final allow, over 5, 3 and 1
    // instructions. The descriptor is compared as a number, so it must be the one the program
    // itself will see.
    std::array<sock_filter, 11> filter = {{
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_epoll_ctl, 0, 5),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[1])),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, EPOLL_CTL_ADD, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[2])),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(descriptor), 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (ENOSPC & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    }};
    install_filter(filter);
}

}  // namespace

descriptor& descriptor::operator=(descriptor&& other) noexcept {
    // Without this check, assigning an object to itself would close its descriptor and then keep
    // -1.
    if (this != &other) {
        reset();
        fd_ = other.release();
    }
    return *this;
}

descriptor::~descriptor() {
    reset();
}

// Hands the descriptor to the caller, who must now close it; the -1 left behind tells reset and
// the destructor there is nothing to do.
int descriptor::release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

void descriptor::reset() {
    if (fd_ >= 0) {
        close(fd_);
        fd_ = -1;
    }
}

// The read end comes first, the write end second. Both close on exec; the child keeps one only
// through dup2 in launch, whose copy does not carry that flag.
pipe_ends make_pipe(int extra_flags) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC | extra_flags) != 0) {
        throw std::runtime_error("pipe2 failed");
    }
    return {descriptor(ends[0]), descriptor(ends[1])};
}

descriptor memory_file(std::string_view contents) {
    descriptor file(memfd_create("pennonry-input", MFD_CLOEXEC));
    if (file.get() < 0) {
        throw std::runtime_error("memfd_create failed");
    }
    std::size_t written = 0;
    // One write may take only part of the contents, so it goes on from where the last one stopped.
    while (written < contents.size()) {
        const ssize_t n = write(file.get(), contents.data() + written, contents.size() - written);
        if (n <= 0) {
            throw std::runtime_error("writing the input file failed");
        }
        written += static_cast<std::size_t>(n);
    }
    // The offset belongs to the open file and is shared by its duplicates, so without this the
    // child would start reading at the end and find nothing.
    lseek(file.get(), 0, SEEK_SET);
    return file;
}

// Gives the parent the child's process id; in the child it never returns. Everything that
// allocates is done before the fork, because another thread might hold the allocator's lock at
// that moment and the child would wait for it forever.
pid_t launch(std::string_view program, const child_setup& setup) {
    const std::string path(program);
    std::vector<std::string> words{path};
    words.insert(words.end(), setup.arguments.begin(), setup.arguments.end());
    std::vector<char*> argv;
    argv.reserve(words.size() + 1);
    for (std::string& word : words) {
        // argv points into `words`, so that vector must be complete by now and stay unchanged
        // until exec.
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    std::vector<std::string> environment_words = setup.environment.value_or(std::vector<std::string>{});
    // No environment given means a copy of the test's own; a given but empty one starts the
    // program with no variables at all, apart from those added below.
    if (!setup.environment) {
        for (char** variable = environ; *variable != nullptr; ++variable) {
            environment_words.emplace_back(*variable);
        }
    }
    // LISTEN_PID's digits are written by the child, which alone knows its
    // process id.
    constexpr std::size_t pid_digits = 10;
    // Kept as an index, since a pointer would not survive the vector growing. It is used only when
    // something is handed over.
    std::size_t listen_pid_word = environment_words.size();
    if (!setup.handed_over.empty()) {
        environment_words.push_back("LISTEN_FDS=" + std::to_string(setup.handed_over.size()));
        if (!setup.handed_names.empty()) {
            std::string names = "LISTEN_FDNAMES=";
            for (const std::string& name : setup.handed_names) {
                // Comparing addresses finds the first name, even if a later one has the same text:
                // "a" and "b" give LISTEN_FDNAMES=a:b.
                names += (&name == &setup.handed_names.front() ? "" : ":") + name;
            }
            environment_words.push_back(names);
        }
        listen_pid_word = environment_words.size();
        // Ten zeros hold the place, so that the child can overwrite them without allocating.
        environment_words.push_back("LISTEN_PID=" + std::string(pid_digits, '0'));
    }
    std::vector<char*> envp;
    envp.reserve(environment_words.size() + 1);
    for (std::string& word : environment_words) {
        // Taken only after the last word was added: a growing vector moves its strings, and short
        // ones hold their characters inside themselves.
        envp.push_back(word.data());
    }
    envp.push_back(nullptr);

    const pid_t child = fork();
    if (child < 0) {
        throw std::runtime_error("fork failed");
    }
    if (child > 0) {
        return child;
    }

    // In the child: only async-signal-safe calls from here on.
    if (setup.terminal_session && (setsid() < 0 || ioctl(setup.input, TIOCSCTTY, 0) < 0)) {
        // Only a session leader can take a controlling terminal, so setsid runs before the ioctl,
        // and the ioctl needs the test's input to be a terminal.
        child_fails();
    }
    const int wanted[3] = {setup.input, setup.output, setup.errors};
    for (int stream = 0; stream < 3; ++stream) {
        // A negative descriptor asks for the program to start with that stream closed.
        if (wanted[stream] < 0) {
            close(stream);
        } else if (wanted[stream] != stream && dup2(wanted[stream], stream) < 0) {
            child_fails();
        } else if (wanted[stream] == stream) {
            // dup2 onto the same number changes nothing and would leave a close-on-exec flag in
            // place, so the flag is cleared by hand.
            fcntl(stream, F_SETFD, 0);
        }
    }
    // Nothing but the three streams and the sockets handed over goes with it,
    // whatever the test runner left open.
    constexpr int out_of_the_way = 1000;
    // Two passes keep one socket from overwriting another. Handing over 4 and 3 directly, dup2(4,
    // 3) would destroy the second; instead they go to 1000 and 1001 first, then to 3 and 4.
    // F_DUPFD takes the lowest free number from the one asked for, so the second pass counts on
    // those numbers being free.
    for (std::size_t which = 0; which < setup.handed_over.size(); ++which) {
        if (fcntl(setup.handed_over[which], F_DUPFD, out_of_the_way + static_cast<int>(which)) < 0) {
            child_fails();
        }
    }
    close_range(3, out_of_the_way - 1, 0);
    for (std::size_t which = 0; which < setup.handed_over.size(); ++which) {
        if (dup2(out_of_the_way + static_cast<int>(which), 3 + static_cast<int>(which)) < 0) {
            child_fails();
        }
    }
    // Drops the high copies, and with them whatever the test runner had open from 1000 on.
    close_range(out_of_the_way, ~0U, 0);
    if (!setup.handed_over.empty()) {
        std::string& named = environment_words[listen_pid_word];
        // One more than its own process id names another process, so the program should find the
        // sockets are not meant for it.
        auto pid = static_cast<unsigned long>(getpid()) + (setup.handed_to_another ? 1 : 0);
        // Fills the ten places from the last digit backwards, with zeros in front: process 1234
        // becomes 0000001234. The string keeps its length and its buffer, so the pointer in envp
        // stays valid.
        for (std::size_t digit = named.size(); digit-- > named.size() - pid_digits; pid /= 10) {
            named[digit] = static_cast<char>('0' + pid % 10);
        }
    }
    // Soft limits only; the hard one is read and kept. Limits come after the descriptors are in
    // place, because a low limit on open files would make the copies at 1000 fail.
    for (const auto& [resource, limit] : setup.limits) {
        rlimit current{};
        getrlimit(resource, &current);
        current.rlim_cur = limit;
        if (setrlimit(resource, &current) != 0) {
            child_fails();
        }
    }
    // Sets soft and hard alike, so the program cannot raise the limit again unless privileged.
    // Coming second, it wins where a resource is in both lists.
    for (const auto& [resource, limit] : setup.hard_limits) {
        const rlimit both{limit, limit};
        if (setrlimit(resource, &both) != 0) {
            child_fails();
        }
    }
    // The program starts with the usual dispositions, whatever the test runner
    // set, unless the test asks for a careless launcher's.
    for (const int signal_number : {SIGPIPE, SIGXFSZ, SIGIO, SIGINT, SIGTERM, SIGCHLD, SIGALRM}) {
        // exec resets handled signals but keeps ignored ones, so the SIGPIPE this test process
        // ignores would otherwise stay ignored in the program.
        static_cast<void>(signal(signal_number, SIG_DFL));
    }
    for (const int signal_number : setup.ignored_signals) {
        static_cast<void>(signal(signal_number, SIG_IGN));
    }
    sigset_t blocked;
    sigemptyset(&blocked);
    for (const int signal_number : setup.blocked_signals) {
        sigaddset(&blocked, signal_number);
    }
    // Replaces the whole mask, which exec keeps, so nothing the test runner blocked carries over.
    sigprocmask(SIG_SETMASK, &blocked, nullptr);
    if (setup.interval_timer_ms > 0) {
        // Split into seconds and microseconds: 1500 ms gives 1 and 500 * 1000. The timer outlives
        // exec and sends SIGALRM after the first interval and then at each further one.
        const timeval every{setup.interval_timer_ms / 1000, setup.interval_timer_ms % 1000 * 1000};
        const itimerval timer{every, every};
        setitimer(ITIMER_REAL, &timer, nullptr);
    }
    if (setup.without_ipv6) {
        refuse_ipv6();
    }
    // Both filters can be in force together: the kernel runs each of them and an error outranks an
    // allow.
    if (setup.unwatchable >= 0) {
        refuse_to_watch(setup.unwatchable);
    }
    char** const child_environment = envp.data();
    if (setup.user) {
        // Opened before the user changes: the folders on its path may be
        // closed to that user, though the program itself is not.
        const int program_file = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        // Groups first, then the group id, the user id last: once the user is no longer root, the
        // right to change the others is gone.
        if (program_file < 0 || setgroups(0, nullptr) != 0 || setgid(setup.user->second) != 0 ||
            setuid(setup.user->first) != 0) {
            child_fails();
        }
        // With an empty path and AT_EMPTY_PATH the open file itself is run, so the path is not
        // looked up again as the new user.
        syscall(SYS_execveat, program_file, "", argv.data(), child_environment, AT_EMPTY_PATH);
        child_fails();
    }
    execve(path.c_str(), argv.data(), child_environment);
    child_fails();
}

// Waits without a time limit and collects the child, after which its process id must not be used
// again. On Linux ru_maxrss is already in KiB.
exit_report wait_for(pid_t child) {
    exit_report report;
    rusage usage{};
    while (wait4(child, &report.status, 0, &usage) < 0) {
        if (errno != EINTR) {
            throw std::runtime_error("wait4 failed");
        }
    }
    report.peak_memory_kib = usage.ru_maxrss;
    return report;
}

// A child ended by a signal has no exit status, so it counts as failed here.
bool exited_with_zero(const exit_report& report) {
    return WIFEXITED(report.status) && WEXITSTATUS(report.status) == 0;
}

// WNOWAIT leaves an ended child to be collected, so wait_for still works afterwards. While the
// child runs, waitid also returns 0 but leaves si_pid at 0, which is why the id is compared.
bool has_ended(pid_t child) {
    siginfo_t info{};
    return waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == child;
}

// Returns fewer than `count` bytes when the time runs out, the stream ends or reading fails; the
// caller tells by the size. The limit covers the whole read, not each wait.
std::string read_count(int fd, std::size_t count, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::string text;
    char block[65536];
    while (text.size() < count) {
        pollfd ready{fd, POLLIN, 0};
        const int polled = poll(&ready, 1, remaining_ms(deadline));
        if (polled == 0) {
            break;
        }
        if (polled < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        // Never asks for more than is missing, so later bytes stay in the stream for the next
        // reader.
        const ssize_t n = read(fd, block, std::min(sizeof block, count - text.size()));
        if (n > 0) {
            text.append(block, static_cast<std::size_t>(n));
        } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
            break;
        }
    }
    return text;
}

// Only a clean end gives the text; the other endings throw, with the number of bytes that had
// arrived.
std::string read_to_end(int fd, std::chrono::milliseconds limit) {
    until_closed got = read_until_closed(fd, limit);
    switch (got.how) {
    case ending::clean:
        return std::move(got.received);
    case ending::time_ran_out:
        throw std::runtime_error("no end within " + std::to_string(limit.count()) + " ms, after " +
                                 std::to_string(got.received.size()) + " bytes");
    case ending::reset:
        throw std::runtime_error("reset after " + std::to_string(got.received.size()) + " bytes");
    case ending::failed:
        break;
    }
    throw std::runtime_error("reading failed after " + std::to_string(got.received.size()) + " bytes");
}

// An end of stream or an error also wakes poll, so a closed connection does not count as quiet.
bool stays_quiet(int fd, std::chrono::milliseconds quiet) {
    pollfd ready{fd, POLLIN, 0};
    return poll(&ready, 1, static_cast<int>(quiet.count())) == 0;
}

// False once the other side is gone, which relies on SIGPIPE being ignored above; part of the text
// may have been sent by then.
bool write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = write(fd, text.data(), text.size());
        if (n > 0) {
            text.remove_prefix(static_cast<std::size_t>(n));
        } else if (n < 0 && errno == EAGAIN) {
            // A non-blocking descriptor with a full buffer: waits up to a second for room, then
            // tries again whatever poll said, so there is no overall time limit.
            pollfd ready{fd, POLLOUT, 0};
            poll(&ready, 1, 1000);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            return false;
        }
    }
    return true;
}

// The port is left at 0, so the system picks a free one, and getsockname then reads which; `port`
// is set only on success.
descriptor listen_on_loopback(std::uint16_t& port) {
    descriptor listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener.get(), 4096) != 0 ||
        getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw std::runtime_error("cannot listen on loopback");
    }
    port = ntohs(address.sin_port);
    return listener;
}

namespace {

sockaddr_un unix_address(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // A path exactly as long as the field is refused too, as it would leave no room for the
    // closing zero, which comes from the zeroed structure.
    if (path.size() >= sizeof address.sun_path) {
        throw std::runtime_error("socket path too long");
    }
    path.copy(address.sun_path, path.size());
    return address;
}

}  // namespace

// bind creates the socket's file and fails if something already stands at that path; the file
// stays when the listener is closed.
descriptor listen_on_unix(const std::string& path) {
    descriptor listener(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_un address = unix_address(path);
    if (bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener.get(), 4096) != 0) {
        throw std::runtime_error("cannot listen on " + path);
    }
    return listener;
}

// A failed connection gives an empty descriptor, while a path too long throws.
descriptor connect_to_unix(const std::string& path) {
    descriptor connection(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_un address = unix_address(path);
    if (connect(connection.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        return {};
    }
    return connection;
}

namespace {

// A TCP connection to `to`:`port` from `from` (any when empty), both
// addresses of one family, blocking once made; invalid when refused or not
// made within `limit`.
descriptor connect_between(const std::string& from, const std::string& to, std::uint16_t port,
                           std::chrono::milliseconds limit) {
    const bool ipv6 = to.find(':') != std::string::npos;
    descriptor connection(socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    sockaddr_storage local{};
    sockaddr_storage server{};
    socklen_t length = 0;
    // Besides the address it sets `length`, so it has to run before the bind or connect that uses
    // it; the order of || sees to that. False when the text is no address of the chosen family.
    const auto fill = [&](sockaddr_storage& address, const std::string& text, std::uint16_t port_number) {
        if (ipv6) {
            auto* ipv6_address = reinterpret_cast<sockaddr_in6*>(&address);
            ipv6_address->sin6_family = AF_INET6;
            ipv6_address->sin6_port = htons(port_number);
            length = sizeof(sockaddr_in6);
            return inet_pton(AF_INET6, text.c_str(), &ipv6_address->sin6_addr) == 1;
        }
        auto* ipv4_address = reinterpret_cast<sockaddr_in*>(&address);
        ipv4_address->sin_family = AF_INET;
        ipv4_address->sin_port = htons(port_number);
        length = sizeof(sockaddr_in);
        return inet_pton(AF_INET, text.c_str(), &ipv4_address->sin_addr) == 1;
    };
    // Port 0 leaves the choice of source port to the system. An unusable source address throws,
    // unlike a refused connection.
    if (!from.empty() &&
        (!fill(local, from, 0) || bind(connection.get(), reinterpret_cast<sockaddr*>(&local), length) != 0)) {
        throw std::runtime_error("cannot bind to " + from);
    }
    if (!fill(server, to, port)) {
        throw std::runtime_error("not an address: " + to);
    }
    if (connect(connection.get(), reinterpret_cast<sockaddr*>(&server), length) != 0) {
        // On a non-blocking socket EINPROGRESS means the attempt is under way; any other error is
        // final.
        if (errno != EINPROGRESS) {
            return {};
        }
        pollfd ready{connection.get(), POLLOUT, 0};
        if (poll(&ready, 1, static_cast<int>(limit.count())) != 1) {
            errno = ETIMEDOUT;
            return {};
        }
        // A socket becomes writable when the attempt fails as well, so SO_ERROR has to tell
        // whether it was made.
        int failure = 0;
        socklen_t failure_length = sizeof failure;
        if (getsockopt(connection.get(), SOL_SOCKET, SO_ERROR, &failure, &failure_length) != 0 || failure != 0) {
            errno = failure;
            return {};
        }
    }
    fcntl(connection.get(), F_SETFL, fcntl(connection.get(), F_GETFL) & ~O_NONBLOCK);
    return connection;
}

}  // namespace

// Connects to the loopback address of the same family as `from`; an empty `from` means IPv4 and no
// bind.
descriptor connect_from(std::string_view from, std::uint16_t port, std::chrono::milliseconds limit) {
    const std::string local(from);
    return connect_between(local, local.find(':') != std::string::npos ? "::1" : "127.0.0.1", port, limit);
}

descriptor connect_to(const std::string& host, std::uint16_t port, std::chrono::milliseconds limit) {
    return connect_between({}, host, port, limit);
}

// Keeps what arrived before the end, however it ended. The limit runs from the call and is not
// renewed by arriving data.
until_closed read_until_closed(int fd, std::chrono::milliseconds limit) {
    until_closed result;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    char block[65536];
    for (;;) {
        pollfd ready{fd, POLLIN, 0};
        const int polled = poll(&ready, 1, remaining_ms(deadline));
        if (polled == 0) {
            return result;  // the time ran out
        }
        if (polled < 0) {
            if (errno == EINTR) {
                continue;
            }
            result.how = ending::failed;
            return result;
        }
        const ssize_t got = read(fd, block, sizeof block);
        if (got > 0) {
            result.received.append(block, static_cast<std::size_t>(got));
        } else if (got == 0 || errno == EIO) {
            result.how = ending::clean;
            return result;
        } else if (errno == ECONNRESET) {
            result.how = ending::reset;
            return result;
        } else if (errno != EINTR && errno != EAGAIN) {
            result.how = ending::failed;
            return result;
        }
    }
}

std::string proxy_v2_header(const std::string& client) {
    // The length is given because the signature holds a zero byte, at which a plain C string would
    // stop.
    std::string header("\r\n\r\n\0\r\nQUIT\n", 12);
    if (client.empty()) {
        // Version 2 with the command LOCAL, no address family and a length of 0: a connection of
        // the balancer's own, naming no client.
        return header + std::string("\x20\x00\x00\x00", 4);
    }
    unsigned char address[16] = {};
    const bool ipv4 = client.find(':') == std::string::npos;
    if (inet_pton(ipv4 ? AF_INET : AF_INET6, client.c_str(), address) != 1) {
        throw std::runtime_error("not an address: " + client);
    }
    const std::size_t length = ipv4 ? 4 : 16;
    // The last two bytes are the length of what follows: two addresses and two ports, 4 + 4 + 4 =
    // 12 for IPv4 and 16 + 16 + 4 = 36 for IPv6.
    header += ipv4 ? std::string("\x21\x11\x00\x0c", 4) : std::string("\x21\x21\x00\x24", 4);
    header.append(reinterpret_cast<const char*>(address), length);  // source
    header.append(length, '\x01');                                  // destination
    return header + std::string("\x04\xd2\x1d\x32", 4);             // ports
}

// Closes only the sending side, so the peer sees the end of input while its answer can still be
// read. Nothing is read until all is written, so the peer must take the whole input without
// waiting for its answers to be read.
std::string finish_session(int connection, std::string_view input) {
    write_all(connection, input);
    shutdown(connection, SHUT_WR);
    return read_to_end(connection);
}

// Reads in a second thread, so that a peer busy answering cannot block the sending by filling its
// buffers.
std::string send_on_while_reading(int connection, std::string_view input, std::size_t after) {
    std::string received;
    std::thread reader([&] { received = read_until_closed(connection).received; });
    write_all(connection, input);
    const std::string block(std::size_t{64} << 10U, 'z');
    // Sends up to `after` further bytes, the last block cut to fit: 100000 is sent as 65536 and
    // 34464. It stops early when the peer no longer accepts data.
    for (std::size_t sent = 0; sent < after && write_all(connection, std::string_view(block).substr(0, after - sent));
         sent += block.size()) {
    }
    // The thread writes into `received`, so it must have ended before that is returned.
    reader.join();
    return received;
}
