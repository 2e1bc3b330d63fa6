// The connection core on its own, with a protocol of the test's making on
// real descriptors (socket pairs): what it hands a protocol and when.

#include <gtest/gtest.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <vector>

#include "child_process.hpp"
#include "connections.hpp"
#include "taking_in.hpp"

namespace {

// What the test's protocol was told.
struct told {
    int opened = 0;
    int closing = 0;
};
told heard;

void prepare_nothing(protocol_call /*call*/, const protocol_settings& /*settings*/) {}
protocol_reply note_opened(protocol_call /*call*/) {
    ++heard.opened;
    return {.phase = session_phase::awaiting_number};
}
protocol_reply take_nothing(protocol_call /*call*/, std::span<char> /*bytes*/, bool /*finished*/) {
    return {.phase = session_phase::awaiting_number};
}
output_pieces say_nothing(protocol_call /*call*/) {
    return {};
}
void sent_nothing(protocol_call /*call*/) {}
std::string_view note_closing(protocol_call /*call*/, close_reason /*reason*/, bool /*all_written*/) {
    ++heard.closing;
    return {};
}

constexpr protocol_handler noting = {
    .first_phase = session_phase::awaiting_number,
    .phases = phases_of({session_phase::awaiting_number}),
    .finds_faults = false,
    .held_apart = std::nullopt,
    .bytes_per_connection = 0,
    .shared_bytes = 0,
    .prepare = prepare_nothing,
    .opened = note_opened,
    .take = take_nothing,
    .output = say_nothing,
    .sent = sent_nothing,
    .closing = note_closing,
};
constexpr std::array<const protocol_handler*, protocols> noting_everywhere = {&noting, &noting, &noting};

class a_core : public testing::Test {
protected:
    void SetUp() override {
        heard = {};
        memory.resize(table_bytes(capacity));
        records.resize(capacity);
        headers.resize(capacity);
        core.table = lay_out_table(memory, capacity, {1, 2});
        core.records = records;
        core.headers = headers;
        core.read_block = block;
        core.handlers = &noting_everywhere;
        core.loop.events = epoll_create1(EPOLL_CLOEXEC);
        events = descriptor(core.loop.events);
    }

    // The server's end of a new connection, whose client end the test keeps.
    std::uint32_t connection() {
        std::array<int, 2> ends{};
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, ends.data()), 0);
        clients.emplace_back(ends[1]);
        return static_cast<std::uint32_t>(ends[0]);
    }

    static constexpr std::uint32_t capacity = 1024;
    std::vector<std::byte> memory;
    std::vector<connection_record> records;
    std::vector<proxy_header_reader> headers;
    descriptor events;
    std::array<char, 4096> block{};
    std::vector<descriptor> clients;
    connection_core core;
};

TEST_F(a_core, tells_a_protocol_of_the_close_of_what_it_opened_alone) {
    const std::uint32_t played = connection();
    take_in(core, played, first_look(core, played, protocol::web, std::nullopt, false, 0), 0);
    close_connection(core, played, close_reason::peer_gone);
    EXPECT_EQ(heard.opened, 1);
    EXPECT_EQ(heard.closing, 1);
    // The next connection lands on the same descriptor and ends before its
    // PROXY header did: its protocol never had it.
    const std::uint32_t next = connection();
    ASSERT_EQ(next, played);
    core.expects_header = true;
    const newcomer seen = first_look(core, next, protocol::web, std::nullopt, false, 0);
    ASSERT_FALSE(seen.known);
    take_in(core, next, seen, 0);
    close_connection(core, next, refused_for(refusal::header_cut_short));
    EXPECT_EQ(heard.opened, 1);
    EXPECT_EQ(heard.closing, 1) << "told of the close of a connection it never had";
}

}  // namespace
