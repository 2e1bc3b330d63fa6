/*
 * Runs a server as a child process on a listening socket the test made, plays its clients, and
 * gathers what it writes. Before the first test the whole process moves to a network namespace
 * where it can. After that each test goes in order: SetUp makes the listener, start launches the
 * child on it with fresh pipes and waits for its first log line, and stop_and_check ends and reaps
 * it, called by TearDown if the test did not. The port, the pipes and the child's id are shared
 * between these steps. Several helpers read process and socket state from /proc, so they need
 * Linux.
 */
#include "server_fixture.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>

using namespace std::chrono_literals;

namespace {

// Each test's connections stay in a network namespace of its own where the
// test may make one: no firewall rule or connection tracking of the
// machine's, and no other test's connections, bend what it sees. Root makes
// one at once; another user first makes a user namespace of its own, in
// which it keeps its own ids (so that it stays no one special to the
// programs it starts) and the right to bring its loopback up.
class network_of_its_own : public testing::Environment {
public:
    void SetUp() override {
        // The second way is tried only when the first is refused. When both are, the tests still
        // run, and nothing is reported as failed.
        if (unshare(CLONE_NEWNET) != 0 && !own_user_and_network()) {
            return;  // the machine's own network, then
        }
        // The socket carries no traffic: it is only a handle for the two ioctl calls. A new
        // network namespace starts with its loopback down, and no connection to 127.0.0.N would
        // succeed before IFF_UP is set. The flags are read first so that the others keep their
        // values.
        const descriptor probe(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        ifreq loopback{};
        std::memcpy(loopback.ifr_name, "lo", 3);
        if (ioctl(probe.get(), SIOCGIFFLAGS, &loopback) == 0) {
            loopback.ifr_flags = static_cast<short>(loopback.ifr_flags | IFF_UP);
            ioctl(probe.get(), SIOCSIFFLAGS, &loopback);
        }
    }

private:
    static bool own_user_and_network() {
        // Read before unshare: in a new user namespace with no map written yet, both calls would
        // give the overflow id instead of the real one.
        const uid_t user = geteuid();
        const gid_t group = getegid();
        if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
            return false;
        }
        const auto write_to = [](const char* path, const std::string& text) { std::ofstream(path) << text; };
        // This has to come before gid_map: the kernel refuses a group map from a process without
        // privilege until setgroups is denied.
        write_to("/proc/self/setgroups", "deny");
        // The fields are the id inside, the id outside and how many ids follow on. User 1000
        // writes "1000 1000 1" and so stays 1000.
        write_to("/proc/self/uid_map", std::to_string(user) + " " + std::to_string(user) + " 1");
        write_to("/proc/self/gid_map", std::to_string(group) + " " + std::to_string(group) + " 1");
        return true;
    }
};
// Registered while globals are initialised, so gtest runs its SetUp ahead of every test. That
// order matters because a socket stays in the namespace it was made in, and children inherit the
// one current at their launch.
[[maybe_unused]] testing::Environment* const own_network = testing::AddGlobalTestEnvironment(
    new network_of_its_own);  // NOLINT(cppcoreguidelines-owning-memory): gtest owns it

}  // namespace

std::string loopback_host(int n) {
    return "127.0.0." + std::to_string(n);
}

std::array<std::uint8_t, 16> address_from(const std::string& text) {
    std::array<std::uint8_t, 16> bytes{};
    if (text.find(':') == std::string::npos) {
        bytes[10] = 0xff;
        bytes[11] = 0xff;
        EXPECT_EQ(inet_pton(AF_INET, text.c_str(), bytes.data() + 12), 1) << text;
    } else {
        EXPECT_EQ(inet_pton(AF_INET6, text.c_str(), bytes.data()), 1) << text;
    }
    return bytes;
}

descriptor dev_null() {
    return descriptor(open("/dev/null", O_RDWR | O_CLOEXEC));
}

std::uint16_t free_port() {
    const descriptor probe(socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int both_families = 0;
    // With IPV6_V6ONLY off, binding the wildcard address claims the port for IPv4 too. The zeroed
    // port asks the kernel to choose one, which getsockname then tells. The probe closes on
    // return, giving the port up for the server to bind.
    setsockopt(probe.get(), IPPROTO_IPV6, IPV6_V6ONLY, &both_families, sizeof both_families);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    socklen_t length = sizeof address;
    if (bind(probe.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        getsockname(probe.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw std::runtime_error("no free port");
    }
    return ntohs(address.sin6_port);
}

std::vector<pid_t> children_of(pid_t parent) {
    std::vector<pid_t> children;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        // A process that ended since the directory was read yields no lines here, and so is passed
        // over.
        std::ifstream status(entry.path() / "status");
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("PPid:", 0) == 0) {
                if (std::stoi(line.substr(5)) == parent) {
                    children.push_back(std::stoi(name));
                }
                break;
            }
        }
    }
    return children;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream stream(text);
    // A final newline adds no empty line, but one in the middle does: "a\n\nb\n" gives "a", "" and
    // "b".
    for (std::string line; std::getline(stream, line);) {
        lines.push_back(line);
    }
    return lines;
}

std::vector<std::string> lines_with(const std::string& log, std::string_view part) {
    std::vector<std::string> found;
    for (const std::string& line : lines_of(log)) {
        if (line.find(part) != std::string::npos) {
            found.push_back(line);
        }
    }
    return found;
}

void expect_well_formed_log(const std::string& log, bool journal) {
    // An empty line, a control character or a byte beyond ASCII fails either pattern. "<6>stopped"
    // fits only the journal's, since a plain line may not begin with '<'.
    static const std::regex journal_line("<[0-7]>[a-z0-9][ -~]*");
    static const std::regex plain_line("[a-z0-9][ -~]*");
    // lines_of drops the newlines, so a last line cut short has to be caught here.
    EXPECT_TRUE(log.empty() || log.back() == '\n') << log;
    for (const std::string& line : lines_of(log)) {
        EXPECT_TRUE(std::regex_match(line, journal ? journal_line : plain_line)) << "not a log line: " << line;
    }
}

long cpu_time_ms(pid_t process) {
    std::ifstream stat("/proc/" + std::to_string(process) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The program's name stands in parentheses and may itself hold spaces or ')', so fields are
    // counted from the last ')'. Skipping two characters lands on field 3, the state.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    long ticks = 0;
    for (int index = 3; index <= 15 && fields >> field; ++index) {
        if (index == 14 || index == 15) {  // utime, stime
            ticks += std::stol(field);
        }
    }
    // Multiplying first keeps what whole seconds would lose: at 100 ticks a second, 7 ticks make
    // 70 ms.
    return ticks * 1000 / sysconf(_SC_CLK_TCK);
}

bool waits_for_events(pid_t process) {
    std::ifstream wchan("/proc/" + std::to_string(process) + "/wchan");
    std::string where;
    wchan >> where;
    // The kernel function slept in has different names across kernels, hence two spellings. A
    // process that is running shows neither.
    return where.find("epoll_wait") != std::string::npos || where == "ep_poll";
}

bool is_stopped(pid_t process) {
    std::ifstream stat("/proc/" + std::to_string(process) + "/stat");
    const std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const std::size_t after_name = text.rfind(')');
    // The state letter follows ") ". A process already gone leaves the text empty, which counts as
    // not stopped.
    return after_name != std::string::npos && text.size() > after_name + 2 && text[after_name + 2] == 'T';
}

std::uint16_t local_port_of(int connection) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    getsockname(connection, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6&>(address).sin6_port
                                               : reinterpret_cast<const sockaddr_in&>(address).sin_port);
}

tcp_queues queues_of(std::uint16_t server_port, std::uint16_t client_port) {
    // "sl local_address rem_address st tx_queue:rx_queue ...", each address
    // ending in ":PORT" in hexadecimal.
    const auto port_in = [](const std::string& address) {
        return static_cast<std::uint16_t>(std::stoul(address.substr(address.rfind(':') + 1), nullptr, 16));
    };
    // An IPv4 client of an IPv6 listener is listed in tcp6, so both tables are searched. Both ends
    // of a loopback connection have a row; asking for the server's port as the local one picks the
    // server's. An address ending in ":1F90" has port 8080.
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream lines(table);
        std::string line;
        std::getline(lines, line);  // the heading
        while (std::getline(lines, line)) {
            std::istringstream fields(line);
            std::string number;
            std::string local;
            std::string remote;
            std::string state;
            std::string queues;
            fields >> number >> local >> remote >> state >> queues;
            if (port_in(local) == server_port && port_in(remote) == client_port) {
                const std::size_t colon = queues.find(':');
                // Both numbers are hexadecimal: "0000001A:00000002" means 26 bytes unacknowledged
                // and 2 unread.
                return {static_cast<long>(std::stoul(queues.substr(0, colon), nullptr, 16)),
                        static_cast<long>(std::stoul(queues.substr(colon + 1), nullptr, 16))};
            }
        }
    }
    return {};
}

descriptor connect_with_smallest_window(std::uint16_t port) {
    descriptor connection(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int smallest = 1;
    // The kernel raises 1 to its own minimum. It is set before connect because the handshake
    // already announces a window. For TCP_NODELAY below, the same 1 simply means on.
    setsockopt(connection.get(), SOL_SOCKET, SO_RCVBUF, &smallest, sizeof smallest);
    setsockopt(connection.get(), IPPROTO_TCP, TCP_NODELAY, &smallest, sizeof smallest);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(connection.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        return {};
    }
    return connection;
}

bool closed_at_once(const descriptor& connection, std::chrono::milliseconds limit) {
    const until_closed got = read_until_closed(connection.get(), limit);
    // A reset counts as well, since the kernel sends one when a socket is closed with input still
    // unread.
    return (got.how == ending::clean || got.how == ending::reset) && got.received.empty();
}

void expect_nothing_written(int fd) {
    // The end comes only when every copy of the write end is closed, so the caller must have
    // dropped its own.
    const until_closed got = read_until_closed(fd);
    EXPECT_EQ(got.how, ending::clean);
    EXPECT_EQ(got.received, "");
}

bool stays_open(const descriptor& connection) {
    return stays_quiet(connection.get(), 0ms);
}

std::vector<std::string> as_the_journal(int errors, std::vector<std::string> environment) {
    struct stat status {};
    fstat(errors, &status);
    // The form is device:inode of the open file, by which a program can tell that its standard
    // error is the very stream named.
    environment.push_back("JOURNAL_STREAM=" + std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino));
    return environment;
}

std::vector<std::string> this_environment() {
    std::vector<std::string> environment;
    for (char** variable = environ; *variable != nullptr; ++variable) {
        environment.emplace_back(*variable);
    }
    return environment;
}

bool may_run_as_nobody() {
    if (geteuid() != 0) {
        return false;
    }
    std::ifstream map("/proc/self/uid_map");
    for (unsigned long inside = 0, outside = 0, count = 0; map >> inside >> outside >> count;) {
        // Subtracting rather than adding keeps a range that reaches the highest id from
        // overflowing. A map of "0 0 4294967295" covers 65534; "0 1000 1" does not, as 65534 is
        // not below 1.
        if (inside <= 65534 && 65534 - inside < count) {
            return true;
        }
    }
    return false;
}

reaped_server reaping(const pid_t& server) {
    // Only the address of the id is kept, so the variable must outlive the holder. Nothing else
    // may reap the child first, or the id could by then be another process's; a test that wants
    // the exit status looks with WNOWAIT.
    return {&server, [](const pid_t* child) {
                if (!has_ended(*child)) {
                    kill(*child, SIGKILL);
                }
                waitpid(*child, nullptr, 0);
            }};
}

program_run run_program(std::string_view program, child_setup setup) {
    pipe_ends output = make_pipe();
    pipe_ends errors = make_pipe();
    setup.output = output.write_end.get();
    setup.errors = errors.write_end.get();
    const pid_t child = launch(program, setup);
    // While this process held a write end, reading to the end would never finish.
    output.write_end.reset();
    errors.write_end.reset();
    program_run run;
    run.output = read_to_end(output.read_end.get());
    run.errors = read_to_end(errors.read_end.get());
    // Waited for after the reading, because a child blocked on a full pipe would not exit.
    run.exit = wait_for(child);
    return run;
}

void served::SetUp() {
    listener = listen_on_loopback(port);
}

void served::TearDown() {
    // The id is -1 when the test never started a server or has already stopped it, so the checks
    // run once.
    if (server > 0) {
        stop_and_check();
    }
}

void served::start(child_setup setup, bool output_closed) {
    output = make_pipe();
    errors = make_pipe();
    // A negative input stands for the fixture's listener; a test may give another descriptor
    // instead.
    setup.input = setup.input < 0 ? listener.get() : setup.input;
    setup.output = output_closed ? -1 : output.write_end.get();
    setup.errors = errors.write_end.get();
    // Built after the pipe, whose device and inode it names. A test's own environment replaces the
    // inherited one and still gets this entry.
    setup.environment = as_the_journal(errors.write_end.get(), setup.environment.value_or(this_environment()));
    server = launch(pennonryd_executable, setup);
    output.write_end.reset();
    errors.write_end.reset();
    // The first line tells the connection slots the descriptor limit left,
    // beside the server's own descriptors and any the launcher left open.
    start_line.clear();
    char byte = 0;
    // One byte at a time, so that nothing past the newline leaves the pipe; the rest is for
    // stop_and_check. The loop also ends after 5 s of silence or at the end of the stream, leaving
    // start_line partial.
    while (start_line.find('\n') == std::string::npos && !stays_quiet(errors.read_end.get(), 5000ms) &&
           read(errors.read_end.get(), &byte, 1) == 1) {
        start_line += byte;
    }
    static const std::regex slots_told(R"(, (\d+) connection slots)");
    std::smatch match;
    // ", 12 connection slots" gives 12, and a line without that phrase gives -1.
    slots = std::regex_search(start_line, match, slots_told) ? std::stoi(match[1]) : -1;
}

std::string served::stop_and_check() {
    kill(server, SIGTERM);
    const exit_report report = wait_for(server);
    // Cleared before the checks, so that TearDown does not signal or wait for a process already
    // reaped.
    server = -1;
    EXPECT_TRUE(exited_with_zero(report)) << "wait status " << report.status;
    expect_nothing_written(output.read_end.get());
    // The bytes start took from the pipe go back in front, making the log whole again.
    std::string log = start_line + read_to_end(errors.read_end.get());
    expect_well_formed_log(log);
    EXPECT_EQ(lines_with(log, "<6>serving: descriptor limit ").size(), 1U) << log;
    EXPECT_EQ(lines_with(log, "<6>stopped after serving ").size(), 1U) << log;
    return log;
}

std::string served::session(std::string_view from, std::string_view input) const {
    return session_on(port, from, input);
}

std::string served::session_on(std::uint16_t on_port, std::string_view from, std::string_view input) {
    const descriptor connection = connect_from(from, on_port);
    return finish_session(connection.get(), input);
}

std::vector<descriptor> served::greeted(std::string_view from, int count) const {
    std::vector<descriptor> held;
    for (int n = 0; n < count; ++n) {
        held.push_back(connect_from(from, port));
        // Each opening is read before the next connection is made, so the server has taken them up
        // one by one. They stay open for as long as the caller keeps the vector.
        EXPECT_EQ(read_count(held.back().get(), expected::opening.size()), expected::opening) << from;
    }
    return held;
}

void proxied::start_trusting(std::string_view network) {
    start({.arguments = {"--proxy-from=" + std::string(network)}});
}

descriptor proxied::from_balancer(const std::string& header) const {
    descriptor connection = connect_from(loopback_host(1), port);
    write_all(connection.get(), header);
    return connection;
}

descriptor proxied::awaiting_its_header() const {
    return from_balancer(a_headers_first_byte);
}
