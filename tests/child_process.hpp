#pragma once

// Starting the built program as a real child process, with whatever standard
// streams a test hands it, and talking to it through descriptors.

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// A descriptor that closes itself.
class descriptor {
public:
    descriptor() = default;
    explicit descriptor(int fd) : fd_(fd) {}
    descriptor(descriptor&& other) noexcept : fd_(other.release()) {}
    descriptor& operator=(descriptor&& other) noexcept;
    descriptor(const descriptor&) = delete;
    descriptor& operator=(const descriptor&) = delete;
    ~descriptor();

    [[nodiscard]] int get() const { return fd_; }
    int release();
    void reset();

private:
    int fd_ = -1;
};

struct pipe_ends {
    descriptor read_end;
    descriptor write_end;
};

// Both ends are closed in the child on exec; `extra_flags` may add O_NONBLOCK.
pipe_ends make_pipe(int extra_flags = 0);

// A regular file in memory holding `contents`, its offset at the start.
descriptor memory_file(std::string_view contents);

struct child_setup {
    // The descriptors that become standard input, output and error; -1 leaves
    // that stream closed.
    int input = -1;
    int output = -1;
    int errors = -1;
    // Starts a new session whose controlling terminal is `input`.
    bool terminal_session = false;
    std::vector<std::string> arguments{};                   // after the program's name
    std::optional<std::vector<std::string>> environment{};  // the test's own when absent
    // Soft resource limits set in the child before exec, as `ulimit -S`
    // would; the hard limits stay, so the test may raise them again.
    std::vector<std::pair<int, rlim_t>> limits{};
    // Limits set soft and hard alike, which only a privileged test can raise.
    std::vector<std::pair<int, rlim_t>> hard_limits{};
    // What a careless launcher may leave behind: signals ignored or blocked,
    // and an interval timer running (SIGALRM every that many milliseconds).
    std::vector<int> ignored_signals{};
    std::vector<int> blocked_signals{};
    long interval_timer_ms = 0;
    // Runs the program as this user and group, dropping every other group
    // (only a privileged test can).
    std::optional<std::pair<uid_t, gid_t>> user{};
    // Listening sockets handed over by systemd's protocol: they become
    // descriptors 3 on, LISTEN_FDS counts them and LISTEN_PID names the
    // program, or some other process when `handed_to_another`.
    std::vector<int> handed_over{};
    bool handed_to_another = false;
    // Their names, as LISTEN_FDNAMES gives them, when there are any.
    std::vector<std::string> handed_names{};
    // socket(2) refuses IPv6 (EAFNOSUPPORT), as on a system with none at all.
    bool without_ipv6 = false;
    // epoll_ctl(2) cannot add this descriptor (ENOSPC), as when the
    // system's limit on watches (fs.epoll.max_user_watches) is reached.
    int unwatchable = -1;
};

pid_t launch(std::string_view program, const child_setup& setup);

struct exit_report {
    int status = -1;  // as waitpid reports it
    long peak_memory_kib = 0;
};

exit_report wait_for(pid_t child);

// True when the child exited normally with status 0.
bool exited_with_zero(const exit_report& report);

// True once the child has ended, without waiting for it (it is not reaped).
bool has_ended(pid_t child);

inline constexpr std::chrono::milliseconds patience{20000};

// How reading to the end came to an end.
enum class ending : std::uint8_t {
    clean,         // end of file: the writer closed (or EIO, as a terminal's master side reports)
    reset,         // a connection's end came as a reset
    time_ran_out,  // nothing ended within the time allowed
    failed,        // reading failed otherwise
};

inline const char* name_of(ending how) {
    switch (how) {
    case ending::clean:
        return "a clean end";
    case ending::reset:
        return "a reset";
    case ending::time_ran_out:
        return "the time running out";
    case ending::failed:
        break;
    }
    return "a failed read";
}

inline void PrintTo(ending how, std::ostream* out) {
    *out << name_of(how);
}

struct until_closed {
    std::string received;
    ending how = ending::time_ran_out;
};

// Reads until the writer closes, telling a clean end from a reset and from
// the time running out.
until_closed read_until_closed(int fd, std::chrono::milliseconds limit = patience);

// Reads until the writer closes and returns what came; throws when the time
// runs out or the end is not a clean one, so that no check takes a read cut
// short for a whole one.
std::string read_to_end(int fd, std::chrono::milliseconds limit = patience);

// Reads until `count` bytes have come, the input ends, or `limit` passes.
std::string read_count(int fd, std::size_t count, std::chrono::milliseconds limit = patience);

// True when nothing arrives on `fd` within `quiet`.
bool stays_quiet(int fd, std::chrono::milliseconds quiet);

// Writes all of `text` unless the reader goes away; false if it did.
bool write_all(int fd, std::string_view text);

// A listening TCP socket on a free port of 127.0.0.1, closed on exec.
descriptor listen_on_loopback(std::uint16_t& port);

// A listening UNIX-domain stream socket at `path`, closed on exec, and a
// connection to it.
descriptor listen_on_unix(const std::string& path);
descriptor connect_to_unix(const std::string& path);

// A TCP connection to 127.0.0.1:`port`, made from the local address `from`
// (any when empty; 127.0.0.N acts as a host of its own; an IPv6 address such
// as ::1 connects to [::1]:`port` instead), blocking once made. Invalid when
// refused, or not made within `limit`; errno then tells which
// (ECONNREFUSED, ETIMEDOUT, ...).
descriptor connect_from(std::string_view from, std::uint16_t port, std::chrono::milliseconds limit = patience);

// A TCP connection to `host`:`port`, IPv4 or IPv6, from whatever address the
// system picks.
descriptor connect_to(const std::string& host, std::uint16_t port, std::chrono::milliseconds limit = patience);

// A PROXY protocol version 2 header for a TCP client at `client` (IPv4 or
// IPv6), as a load balancer sends it; LOCAL, as its health checks send it,
// when `client` is empty.
std::string proxy_v2_header(const std::string& client);

// The first byte of a version 2 header and no more: a connection that sends
// it is accepted (its data has come) but its client is not yet known.
inline const std::string a_headers_first_byte = proxy_v2_header("192.0.2.1").substr(0, 1);

// Sends `input` on a connection and then `after` bytes more, reading all the
// while, and returns everything that came back until the peer closed: a
// client that goes on sending after its number.
std::string send_on_while_reading(int connection, std::string_view input, std::size_t after);

// Sends `input` on a connection, then the end of input (a half-close, as at
// the end of a pipe), and returns everything that comes back until the peer
// closes, as read_to_end does.
std::string finish_session(int connection, std::string_view input);
