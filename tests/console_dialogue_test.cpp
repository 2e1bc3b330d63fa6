// The built program, run as a user or another program would run it: real
// standard input (pipes, files, a terminal), whole output compared byte for
// byte, exit status checked, nothing on standard error.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "built_program.hpp"
#include "child_process.hpp"
#include "exchanges.hpp"
#include "expected_output.hpp"
#include "server_fixture.hpp"

namespace {

using namespace std::chrono_literals;

struct run_result {
    std::string output;
    std::string errors;
    exit_report exit;
};

// Starts `program` with `setup`, writes `input` into `feed` (when given) and
// closes it, then collects everything the program writes until it ends.
// Standard output comes back to the test unless `output_elsewhere` names the
// descriptor it goes to instead (-1: closed).
run_result run_collecting(child_setup setup, std::string_view program, pipe_ends* feed = nullptr,
                          std::string_view input = {}, std::optional<int> output_elsewhere = std::nullopt) {
    pipe_ends output = make_pipe();
    pipe_ends errors = make_pipe();
    setup.output = output_elsewhere.value_or(output.write_end.get());
    setup.errors = errors.write_end.get();
    const pid_t child = launch(program, setup);
    output.write_end.reset();
    errors.write_end.reset();
    if (feed != nullptr) {
        feed->read_end.reset();
        write_all(feed->write_end.get(), input);  // the program may stop reading early
        feed->write_end.reset();
    }
    run_result result;
    result.output = read_to_end(output.read_end.get());
    result.errors = read_to_end(errors.read_end.get());
    result.exit = wait_for(child);
    return result;
}

// Runs the program with `input_fd` as standard input (closed when -1).
run_result run_on(int input_fd, child_setup setup = {}, std::string_view program = pennonry_executable) {
    setup.input = input_fd;
    return run_collecting(std::move(setup), program);
}

// Runs the program with `input` arriving through a pipe, as from `echo 1 | pennonry`.
run_result run_fed(std::string_view input, child_setup setup = {}, std::string_view program = pennonry_executable) {
    pipe_ends feed = make_pipe();
    setup.input = feed.read_end.get();
    return run_collecting(std::move(setup), program, &feed, input);
}

// Runs the program fed `input` through a pipe, its standard output going to
// `output_fd` (closed when -1) instead of to the test.
run_result run_fed_into(std::string_view input, int output_fd) {
    pipe_ends feed = make_pipe();
    return run_collecting({.input = feed.read_end.get()}, pennonry_executable, &feed, input, output_fd);
}

void expect_clean_answer(const run_result& run, std::string_view answer) {
    EXPECT_EQ(run.output, expected::session(answer));
    EXPECT_EQ(run.errors, "");
    EXPECT_TRUE(exited_with_zero(run.exit)) << "wait status " << run.exit.status;
}

// ---------------------------------------------------------------------------
// Every answer, from a pipe and from a file: the rows of the table of
// exchanges marked to run so.

class from_a_pipe : public testing::TestWithParam<exchange> {};

TEST_P(from_a_pipe, the_whole_dialogue) {
    expect_clean_answer(run_fed(GetParam().input), GetParam().answer);
}

INSTANTIATE_TEST_SUITE_P(exchanges, from_a_pipe, testing::ValuesIn(exchanges_run(exchange_runs::through_pipe)));

class from_a_file : public testing::TestWithParam<exchange> {};

TEST_P(from_a_file, the_whole_dialogue) {
    const descriptor file = memory_file(GetParam().input);
    expect_clean_answer(run_on(file.get()), GetParam().answer);
}

INSTANTIATE_TEST_SUITE_P(exchanges, from_a_file, testing::ValuesIn(exchanges_run(exchange_runs::through_file)));

TEST(answers_alone, sizes_and_shape_of_each_picture) {
    for (const auto& [input, size] : {std::pair{"1", 583U}, std::pair{"2", 542U}, std::pair{"3", 583U}}) {
        const run_result run = run_fed(input);
        ASSERT_EQ(run.output.size(), expected::opening.size() + size) << input;
        // After the title line, every row is 40 characters and a newline.
        std::string_view rows = std::string_view(run.output).substr(expected::opening.size() + 9);
        for (; !rows.empty(); rows.remove_prefix(41)) {
            ASSERT_GE(rows.size(), 41U);
            EXPECT_EQ(rows.find('\n'), 40U);
        }
    }
}

TEST(answers_alone, ignore_arguments_environment_and_locale) {
    const std::vector<child_setup> setups = {
        {.arguments = {"--help"}},
        {.arguments = {"5738", "-v", "%s%s%n"}},
        {.environment = std::vector<std::string>{}},
        {.environment = std::vector<std::string>{"LC_ALL=tr_TR.UTF-8", "LANG=de_DE.UTF-8", "POSIXLY_CORRECT=1"}},
        {.arguments = {"3"}, .environment = std::vector<std::string>{"LC_ALL=C", "MALLOC_PERTURB_=165"}},
    };
    for (const child_setup& setup : setups) {
        expect_clean_answer(run_fed("1\n", setup), expected::norway);
        expect_clean_answer(run_fed("x\n", setup), expected::rebuke);
    }
}

// ---------------------------------------------------------------------------
// Another program driving Pennonry through pipes sees the prompt before it
// answers, and one that inherits a non-blocking input is waited on.

TEST(driven_by_a_program, prompt_arrives_before_the_answer_is_sent) {
    for (const bool non_blocking : {false, true}) {
        pipe_ends feed = make_pipe(non_blocking ? O_NONBLOCK : 0);
        pipe_ends output = make_pipe();
        const pid_t child =
            launch(pennonry_executable, {.input = feed.read_end.get(), .output = output.write_end.get()});
        feed.read_end.reset();
        output.write_end.reset();

        EXPECT_EQ(read_count(output.read_end.get(), expected::opening.size()), expected::opening);
        EXPECT_TRUE(stays_quiet(output.read_end.get(), 200ms));
        EXPECT_FALSE(has_ended(child)) << "ended without waiting for an answer";

        write_all(feed.write_end.get(), "3\n");
        EXPECT_EQ(read_to_end(output.read_end.get()), expected::andway);
        EXPECT_TRUE(exited_with_zero(wait_for(child)));
    }
}

// ---------------------------------------------------------------------------
// A person at a terminal.

class terminal_session : public testing::Test {
protected:
    void SetUp() override {
        termios settings{};
        int master_fd = -1;
        int slave_fd = -1;
        ASSERT_EQ(openpty(&master_fd, &slave_fd, nullptr, nullptr, nullptr), 0);
        master = descriptor(master_fd);
        slave = descriptor(slave_fd);
        fcntl(master_fd, F_SETFD, FD_CLOEXEC);
        fcntl(slave_fd, F_SETFD, FD_CLOEXEC);
        // Line editing as usual; no echo and no output translation, so that the
        // screen holds exactly the program's bytes.
        tcgetattr(slave_fd, &settings);
        settings.c_lflag |= ICANON;
        settings.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        settings.c_oflag &= ~static_cast<tcflag_t>(OPOST);
        tcsetattr(slave_fd, TCSANOW, &settings);
        child = launch(pennonry_executable,
                       {.input = slave_fd, .output = slave_fd, .errors = slave_fd, .terminal_session = true});
        ASSERT_EQ(read_count(master.get(), expected::opening.size()), expected::opening);
    }

    void type(std::string_view keys) { write_all(master.get(), keys); }

    descriptor master;
    descriptor slave;
    pid_t child = -1;
};

TEST_F(terminal_session, waits_through_blank_lines_then_answers) {
    type("\n\n\n");
    EXPECT_TRUE(stays_quiet(master.get(), 300ms));
    EXPECT_FALSE(has_ended(child));
    type("  \n\t\n");
    EXPECT_TRUE(stays_quiet(master.get(), 100ms));
    type("2\n");
    EXPECT_EQ(read_count(master.get(), expected::xorway.size()), expected::xorway);
    EXPECT_TRUE(exited_with_zero(wait_for(child)));
}

TEST_F(terminal_session, end_of_input_at_the_prompt_draws_the_rebuke) {
    type("\x04");  // Ctrl-D
    EXPECT_EQ(read_count(master.get(), expected::rebuke.size()), expected::rebuke);
    EXPECT_TRUE(exited_with_zero(wait_for(child)));
}

TEST_F(terminal_session, rest_of_the_typed_line_does_not_reach_the_next_reader) {
    type("1 and then some words\n");
    EXPECT_EQ(read_count(master.get(), expected::norway.size()), expected::norway);
    EXPECT_TRUE(exited_with_zero(wait_for(child)));
    int pending = -1;
    ASSERT_EQ(ioctl(slave.get(), FIONREAD, &pending), 0);
    EXPECT_EQ(pending, 0);
}

TEST_F(terminal_session, interrupt_ends_it_as_usual) {
    type("\x03");  // Ctrl-C
    const exit_report report = wait_for(child);
    EXPECT_TRUE(WIFSIGNALED(report.status) && WTERMSIG(report.status) == SIGINT) << report.status;
}

// ---------------------------------------------------------------------------
// Hostile surroundings: the exit status stays 0 and nothing goes to standard
// error, whatever happens to the streams.

TEST(hostile_streams, reader_of_output_gone_is_not_fatal) {
    for (const std::string_view input : {"1\n", "5738\n", "x\n"}) {
        pipe_ends output = make_pipe();
        output.read_end.reset();  // nobody will read
        const run_result run = run_fed_into(input, output.write_end.get());
        EXPECT_EQ(run.errors, "");
        EXPECT_TRUE(exited_with_zero(run.exit)) << "wait status " << run.exit.status << " for " << input;
    }
}

TEST(hostile_streams, closed_or_full_output) {
    for (const bool full : {false, true}) {
        const descriptor device(full ? open("/dev/full", O_WRONLY | O_CLOEXEC) : -1);
        const run_result run = run_fed_into("2\n", device.get());
        EXPECT_EQ(run.errors, "");
        EXPECT_TRUE(exited_with_zero(run.exit)) << (full ? "/dev/full" : "closed");
    }
}

TEST(hostile_streams, full_non_blocking_output_is_waited_on_and_nothing_is_lost) {
    // The program's output pipe is already full and non-blocking when it starts:
    // its writes say EAGAIN until the reader makes room.
    pipe_ends output = make_pipe(O_NONBLOCK);
    ASSERT_GT(fcntl(output.write_end.get(), F_SETPIPE_SZ, 4096), 0);
    const std::string earlier(static_cast<std::size_t>(fcntl(output.write_end.get(), F_GETPIPE_SZ)), '#');
    ASSERT_TRUE(write_all(output.write_end.get(), earlier));
    const descriptor input = memory_file("1\n");
    const pid_t child = launch(pennonry_executable, {.input = input.get(), .output = output.write_end.get()});
    output.write_end.reset();

    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(has_ended(child)) << "gave up on a full output instead of waiting";
    EXPECT_EQ(read_to_end(output.read_end.get()), earlier + expected::session(expected::norway));
    EXPECT_TRUE(exited_with_zero(wait_for(child)));
}

TEST(hostile_streams, closed_or_unreadable_input_draws_the_rebuke) {
    expect_clean_answer(run_on(-1), expected::rebuke);
    const descriptor directory(open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    expect_clean_answer(run_on(directory.get()), expected::rebuke);
    const descriptor write_only(open("/dev/null", O_WRONLY | O_CLOEXEC));
    expect_clean_answer(run_on(write_only.get()), expected::rebuke);
}

// Limits a user can set with ulimit. A stack far smaller than the input
// block, beside an environment nearly as large as the kernel lets through (a
// quarter of the stack limit), and an output file at or near the file-size
// limit: the program answers as far as the limits allow, and no signal ends it.
// (Below about 20 KiB of stack, the C library's start-up fails now and then
// for cat and /bin/true alike.)
struct limited_case {
    std::string_view name;
    std::string input;
    std::vector<std::pair<int, rlim_t>> limits;
    std::size_t environment_bytes;  // one variable of about this size
    std::size_t output_kept;        // bytes of the whole session the output file holds
    std::string_view answer;
};

TEST(hostile_streams, resource_limits) {
    const std::size_t whole = std::string::npos;
    const std::vector<limited_case> cases = {
        {"64 KiB stack", "1\n", {{RLIMIT_STACK, 64 << 10}}, 14000, whole, expected::norway},
        {"24 KiB stack, hidden path", "5738\n", {{RLIMIT_STACK, 24 << 10}}, 5000, whole, expected::secret},
        {"24 KiB stack, every byte of the block used",
         std::string(std::size_t{1} << 20U, ' ') + "2",
         {{RLIMIT_STACK, 24 << 10}},
         5000,
         whole,
         expected::xorway},
        {"no file at all", "1\n", {{RLIMIT_FSIZE, 0}}, 0, 0, expected::norway},
        {"no file at all, hidden path", "5738", {{RLIMIT_FSIZE, 0}}, 0, 0, expected::secret},
        {"room for the opening alone",
         "3\n",
         {{RLIMIT_FSIZE, expected::opening.size()}},
         0,
         expected::opening.size(),
         expected::andway},
        {"answer cut short", "2\n", {{RLIMIT_FSIZE, 300}}, 0, 300, expected::xorway},
        {"rebuke cut short", "x\n", {{RLIMIT_FSIZE, 200}}, 0, 200, expected::rebuke},
    };
    for (const limited_case& c : cases) {
        child_setup setup{.limits = c.limits};
        if (c.environment_bytes > 0) {
            setup.environment = std::vector<std::string>{"BIG=" + std::string(c.environment_bytes, 'x')};
        }
        const descriptor input = memory_file(c.input);
        const descriptor output = memory_file("");
        setup.input = input.get();
        const run_result run = run_collecting(setup, pennonry_executable, nullptr, {}, output.get());
        EXPECT_EQ(run.errors, "") << c.name;
        EXPECT_TRUE(exited_with_zero(run.exit)) << c.name << ": wait status " << run.exit.status;

        lseek(output.get(), 0, SEEK_SET);
        EXPECT_EQ(read_to_end(output.get()), expected::session(c.answer).substr(0, c.output_kept)) << c.name;
    }
}

TEST(hostile_streams, input_in_signal_driven_mode_is_not_fatal) {
    // An input inherited with O_ASYNC, owned by the program: data arriving
    // raises SIGIO, whose default action would end it.
    pipe_ends feed = make_pipe();
    pipe_ends output = make_pipe();
    const pid_t child = launch(pennonry_executable, {.input = feed.read_end.get(), .output = output.write_end.get()});
    output.write_end.reset();
    ASSERT_EQ(fcntl(feed.read_end.get(), F_SETOWN, child), 0);
    ASSERT_EQ(fcntl(feed.read_end.get(), F_SETFL, O_ASYNC), 0);
    feed.read_end.reset();
    ASSERT_EQ(read_count(output.read_end.get(), expected::opening.size()), expected::opening);
    write_all(feed.write_end.get(), "1\n");
    EXPECT_EQ(read_to_end(output.read_end.get()), expected::norway);
    const exit_report report = wait_for(child);
    EXPECT_TRUE(exited_with_zero(report)) << "wait status " << report.status;
}

TEST(hostile_streams, termination_signal_ends_a_waiting_program) {
    pipe_ends feed = make_pipe();
    pipe_ends output = make_pipe();
    const pid_t child = launch(pennonry_executable, {.input = feed.read_end.get(), .output = output.write_end.get()});
    output.write_end.reset();
    ASSERT_EQ(read_count(output.read_end.get(), expected::opening.size()), expected::opening);
    kill(child, SIGTERM);
    const exit_report report = wait_for(child);
    EXPECT_TRUE(WIFSIGNALED(report.status) && WTERMSIG(report.status) == SIGTERM) << report.status;
}

// ---------------------------------------------------------------------------
// What is left unread: from a regular file, everything after the number.

struct offset_case {
    std::string input;
    off_t offset_after;
};

TEST(rest_of_input, file_offset_is_left_just_after_the_number) {
    const std::vector<offset_case> cases = {
        {"3abc\nrest", 1},
        {"  \n\t0005738xyz", 11},
        {"2", 1},
        {"-12 13", 3},
        {std::string(200000, ' ') + "1tail", 200001},
        {std::string(300000, '9') + "+more", 300000},
        // With no number, the white space and any sign are taken.
        {"abc", 0},
        {"  \n", 3},
        {"  -x", 3},
    };
    for (const offset_case& c : cases) {
        const descriptor file = memory_file(c.input);
        run_on(file.get());
        EXPECT_EQ(lseek(file.get(), 0, SEEK_CUR), c.offset_after) << c.input.substr(0, 20);
    }
}

TEST(rest_of_input, next_command_reads_what_follows_the_number) {
    // { pennonry; cat; } < file
    const descriptor file = memory_file("3abc\nrest");
    const child_setup shell{.arguments = {"-c", "\"$0\"; cat", std::string(pennonry_executable)}};
    expect_clean_answer(run_on(file.get(), shell, "/bin/sh"), std::string(expected::andway) + "abc\nrest");
}

// ---------------------------------------------------------------------------
// Large inputs take constant memory and end with the right answer.

// A file of `length` copies of `filler` and then `tail`, written a block at a
// time.
descriptor long_run_file(char filler, std::size_t length, std::string_view tail) {
    descriptor file = memory_file("");
    const std::string block(std::size_t{1} << 20U, filler);
    for (std::size_t left = length; left > 0;) {
        const std::size_t count = std::min(left, block.size());
        if (!write_all(file.get(), std::string_view(block).substr(0, count))) {
            throw std::runtime_error("writing the input file failed");
        }
        left -= count;
    }
    write_all(file.get(), tail);
    lseek(file.get(), 0, SEEK_SET);
    return file;
}

TEST(large_input, long_runs_cost_no_memory) {
    const descriptor one_byte = memory_file("3");
    struct large_case {
        char filler;
        std::size_t length;
        std::string_view tail;
        std::string_view answer;
    };
    for (const large_case& c : {large_case{'0', std::size_t{256} << 20U, "3", expected::andway},
                                large_case{' ', std::size_t{64} << 20U, "1", expected::norway},
                                large_case{'9', std::size_t{64} << 20U, "\n", expected::rebuke}}) {
        const descriptor file = long_run_file(c.filler, c.length, c.tail);
        // A child's peak memory also counts the private pages it held as a copy
        // of this process before exec, and this process is no fixed size (it
        // grows under the sanitizers): measure both runs from the same state.
        const exit_report small = run_on(one_byte.get()).exit;
        lseek(one_byte.get(), 0, SEEK_SET);
        const run_result run = run_on(file.get());
        expect_clean_answer(run, c.answer);
        EXPECT_LT(run.exit.peak_memory_kib - small.peak_memory_kib, 1024)
            << "peak " << run.exit.peak_memory_kib << " KiB against " << small.peak_memory_kib << " KiB";
    }
}

// ---------------------------------------------------------------------------
// The hidden path's token exists only as four 64-bit immediates in the code.

TEST(hidden_token, stands_in_the_code_as_four_pieces_only) {
    if (!release_or_package_build || target_processor != "x86_64") {
        GTEST_SKIP() << "checked on x86-64 Release and package builds";
    }
    constexpr std::string_view pieces[] = {"pMqwm7Ed", "niUYbDHb", "zTkZMo34", "v9WDnrnE"};

    std::ifstream file{std::string(pennonry_executable), std::ios::binary};
    const std::string image{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    ASSERT_FALSE(image.empty());
    for (std::size_t i = 0; i + 1 < std::size(pieces); ++i) {
        const std::string joined = std::string(pieces[i]) + std::string(pieces[i + 1]);
        EXPECT_EQ(image.find(joined), std::string::npos) << "two pieces stand together as text";
    }

    pipe_ends listing_pipe = make_pipe();
    const pid_t objdump =
        launch("/usr/bin/objdump", {.output = listing_pipe.write_end.get(),
                                    .arguments = {"-d", "--no-show-raw-insn", std::string(pennonry_executable)}});
    listing_pipe.write_end.reset();
    const std::string listing = read_to_end(listing_pipe.read_end.get());
    ASSERT_TRUE(exited_with_zero(wait_for(objdump)));

    for (const std::string_view piece : pieces) {
        std::uint64_t value = 0;
        for (std::size_t i = piece.size(); i-- > 0;) {
            value = (value << 8U) | static_cast<unsigned char>(piece[i]);
        }
        std::ostringstream immediate;
        immediate << "movabs $0x" << std::hex << value << ",";
        const std::size_t at = listing.find(immediate.str());
        ASSERT_NE(at, std::string::npos) << "no 64-bit immediate for " << piece;
        // The register it lands in is stored into the stack frame.
        const std::size_t line_end = listing.find('\n', at);
        const std::string reg = listing.substr(at + immediate.str().size(), line_end - at - immediate.str().size());
        std::istringstream following(listing.substr(line_end + 1, 2000));
        bool stored = false;
        for (std::string line; !stored && std::getline(following, line);) {
            stored = line.find("mov") != std::string::npos && line.find(reg + ",") != std::string::npos &&
                     (line.find("(%rsp)") != std::string::npos || line.find("(%rbp)") != std::string::npos);
        }
        EXPECT_TRUE(stored) << piece << " in " << reg << " is not stored into the frame";
    }
}

// ---------------------------------------------------------------------------
// Sockets are input like any other: the console program takes no option,
// reads no environment and accepts nobody, whatever it is handed.

TEST(sockets, a_connected_socket_is_a_single_session) {
    std::uint16_t port = 0;
    const descriptor listener = listen_on_loopback(port);
    const descriptor client = connect_from("", port);
    descriptor connection(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    pipe_ends errors = make_pipe();
    const pid_t child = launch(
        pennonry_executable, {.input = connection.get(), .output = connection.get(), .errors = errors.write_end.get()});
    connection.reset();
    errors.write_end.reset();
    write_all(client.get(), "3\n");
    EXPECT_EQ(read_to_end(client.get()), expected::session(expected::andway));
    EXPECT_TRUE(exited_with_zero(wait_for(child)));
    expect_nothing_written(errors.read_end.get());
}

TEST(sockets, an_unconnected_socket_is_input_that_ends_at_once) {
    const descriptor unconnected(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    pipe_ends output = make_pipe();
    const pid_t child = launch(pennonry_executable, {.input = unconnected.get(), .output = output.write_end.get()});
    output.write_end.reset();
    EXPECT_EQ(read_to_end(output.read_end.get()), expected::session(expected::rebuke));
    EXPECT_TRUE(exited_with_zero(wait_for(child)));
}

TEST(sockets, a_listening_one_or_the_words_of_serving_make_no_server) {
    std::uint16_t port = 0;
    const descriptor listener = listen_on_loopback(port);
    const std::uint16_t unused_port = free_port();
    const run_result plain = run_fed("1\n");

    // Standard input the listening socket itself: input that cannot be
    // read, as from a plain run given nothing. A client already waiting
    // stays unanswered.
    const descriptor waiting = connect_from("", port);
    const run_result on_listener = run_on(listener.get());
    EXPECT_EQ(on_listener.output, run_fed("").output);
    EXPECT_EQ(on_listener.errors, "");
    EXPECT_TRUE(exited_with_zero(on_listener.exit));
    EXPECT_TRUE(stays_open(waiting)) << "the console run accepted a connection";

    // Sockets handed over by systemd's protocol, or --listen asked for, with
    // "1" on standard input: the console waits for it as a plain run does,
    // and meanwhile a client connects.
    struct serving_words {
        std::string name;
        child_setup setup;
        std::uint16_t client_port;
        bool refused;  // nothing listens there: the client's connection is refused
    };
    const std::vector<serving_words> cases = {
        {"LISTEN_FDS=1 and LISTEN_PID naming it", {.handed_over = {listener.get()}}, port, false},
        {"--listen", {.arguments = {"--listen=127.0.0.1:" + std::to_string(unused_port)}}, unused_port, true},
    };
    for (const serving_words& c : cases) {
        SCOPED_TRACE(c.name);
        pipe_ends feed = make_pipe();
        pipe_ends output = make_pipe();
        pipe_ends errors = make_pipe();
        child_setup setup = c.setup;
        setup.input = feed.read_end.get();
        setup.output = output.write_end.get();
        setup.errors = errors.write_end.get();
        const pid_t console = launch(pennonry_executable, setup);
        feed.read_end.reset();
        output.write_end.reset();
        errors.write_end.reset();
        std::string seen = read_count(output.read_end.get(), expected::opening.size());
        errno = 0;
        const descriptor client = connect_from(loopback_host(2), c.client_port, 2s);
        if (c.refused) {
            EXPECT_LT(client.get(), 0);
            EXPECT_EQ(errno, ECONNREFUSED);
        } else {
            EXPECT_TRUE(stays_quiet(client.get(), 200ms)) << "the console run answered a connection";
        }
        EXPECT_FALSE(has_ended(console)) << "ended without waiting for its number";
        write_all(feed.write_end.get(), "1\n");
        feed.write_end.reset();
        seen += read_to_end(output.read_end.get());
        EXPECT_EQ(seen, plain.output);
        expect_nothing_written(errors.read_end.get());
        EXPECT_TRUE(exited_with_zero(wait_for(console)));
        if (!c.refused) {
            EXPECT_TRUE(stays_open(client)) << "the console run accepted a connection";
        }
    }
}

// ---------------------------------------------------------------------------
// What `cmake --install` lays down runs, and holds the manual page.

TEST(installed_tree, runs_and_holds_the_manual_page) {
    std::string staging = (std::filesystem::temp_directory_path() / "pennonry-install-XXXXXX").string();
    ASSERT_NE(mkdtemp(staging.data()), nullptr);
    std::vector<std::string> environment{"DESTDIR=" + staging};
    for (char** variable = environ; *variable != nullptr; ++variable) {
        environment.emplace_back(*variable);
    }
    const descriptor quiet(open("/dev/null", O_WRONLY | O_CLOEXEC));
    const pid_t install =
        launch(cmake_command, {.output = quiet.get(),
                               .arguments = {"--install", std::string(build_directory), "--prefix", "/usr"},
                               .environment = environment});
    ASSERT_TRUE(exited_with_zero(wait_for(install)));

    const std::filesystem::path root = std::filesystem::path(staging) / "usr";
    const std::string installed = (root / install_bindir / "pennonry").string();
    expect_clean_answer(run_fed("2\n", {}, installed), expected::xorway);
    const std::filesystem::path server = root / install_sbindir / "pennonryd";
    EXPECT_EQ(access(server.c_str(), X_OK), 0) << server;

    for (const auto& [page, heading] :
         {std::pair{"man6/pennonry.6.gz", "PENNONRY(6)"}, std::pair{"man8/pennonryd.8.gz", "PENNONRYD(8)"}}) {
        const std::filesystem::path manual = root / install_mandir / page;
        ASSERT_TRUE(std::filesystem::is_regular_file(manual)) << manual;
        const run_result rendered =
            run_on(-1,
                   {.arguments = {"-c", R"(gzip -dc "$0" | groff -mandoc -ww -z && man -l "$0")", manual.string()},
                    .environment = std::vector<std::string>{"PATH=/usr/bin:/bin", "MANWIDTH=80"}},
                   "/bin/sh");
        EXPECT_TRUE(exited_with_zero(rendered.exit));
        EXPECT_EQ(rendered.errors, "") << page << " renders with warnings";
        EXPECT_NE(rendered.output.find(heading), std::string::npos);
        EXPECT_NE(rendered.output.find("EXIT STATUS"), std::string::npos);
        EXPECT_EQ(rendered.output.find("5738"), std::string::npos) << page << " gives the secret away";
    }

    for (const char* document : {"copyright", "changelog.gz"}) {
        EXPECT_EQ(std::filesystem::is_regular_file(root / "share/doc/pennonry" / document), installs_docs) << document;
    }
    std::filesystem::remove_all(staging);
}

// The service names the server where it was installed, whatever prefix
// the install was given.
TEST(installed_tree, the_service_runs_the_server_where_it_was_installed) {
    for (const std::string prefix : {"/usr", "/opt/pennonry"}) {
        SCOPED_TRACE(prefix);
        std::string staging = (std::filesystem::temp_directory_path() / "pennonry-install-XXXXXX").string();
        ASSERT_NE(mkdtemp(staging.data()), nullptr);
        std::vector<std::string> environment{"DESTDIR=" + staging};
        for (char** variable = environ; *variable != nullptr; ++variable) {
            environment.emplace_back(*variable);
        }
        const descriptor quiet(open("/dev/null", O_WRONLY | O_CLOEXEC));
        const pid_t install =
            launch(cmake_command, {.output = quiet.get(),
                                   .arguments = {"--install", std::string(build_directory), "--prefix", prefix},
                                   .environment = environment});
        ASSERT_TRUE(exited_with_zero(wait_for(install)));
        const std::filesystem::path units = std::filesystem::path(install_unitdir).is_absolute()
                                                ? std::filesystem::path(staging + std::string(install_unitdir))
                                                : std::filesystem::path(staging + prefix) / install_unitdir;
        std::ifstream unit(units / "pennonry.service");
        std::string exec_start;
        for (std::string line; std::getline(unit, line);) {
            exec_start = line.rfind("ExecStart=", 0) == 0 ? line : exec_start;
        }
        EXPECT_EQ(exec_start, "ExecStart=" + prefix + "/" + std::string(install_sbindir) + "/pennonryd");
        EXPECT_EQ(access((staging + prefix + "/" + std::string(install_sbindir) + "/pennonryd").c_str(), X_OK), 0);
        std::filesystem::remove_all(staging);
    }
}

}  // namespace
