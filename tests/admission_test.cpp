// Admission on its own, from the table alone: who is taken in, who is
// refused, and whose place a newcomer takes when every slot is in use.

#include <gtest/gtest.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "admission.hpp"
#include "connection_table.hpp"

namespace {

// An IPv4 address in its mapped form: ten zero bytes, two of 0xff, then the four given, so that
// IPv4 and IPv6 clients share one 16-byte type.
ip_address mapped(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
    return {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, a, b, c, d};
}

// A table of `capacity` slots holding, from slot 3 on, what `fill` lays
// down: a session from a client (or a local one), or one not yet known.
struct held {
    // Empty stands for a local client when `known` is true; fill does not look at it when `known`
    // is false.
    std::optional<ip_address> client;
    bool known = true;
    int count = 1;
};

class admission_of : public testing::Test {
protected:
    // Starts from zeroed memory each time, so one test can call it for case after case. Slots are
    // handed out in the order of the list, and the slot number is also the last argument, which
    // makes a lower slot the older session: {other, 2}, {crowd, 3} puts `other` in 3 and 4 and
    // `crowd` in 5, 6 and 7.
    void fill(const std::vector<held>& sessions) {
        memory.assign(table_bytes(capacity), std::byte{0});
        table = lay_out_table(memory, capacity, {5, 6});
        std::uint32_t slot = 3;
        for (const held& one : sessions) {
            for (int n = 0; n < one.count; ++n, ++slot) {
                if (one.known) {
                    take_in(table, slot, one.client, session_phase::awaiting_number, slot);
                } else {
                    take_in_unknown(table, slot, slot);
                }
            }
        }
    }

    [[nodiscard]] std::uint32_t lingering() const { return longest_in(table, session_phase::lingering); }

    static constexpr std::uint32_t capacity = 64;
    std::vector<std::byte> memory;
    connection_table table;
};

TEST_F(admission_of, a_newcomer_by_what_the_table_holds) {
    const ip_address crowd = mapped(192, 0, 2, 7);
    const ip_address other = mapped(198, 51, 100, 1);
    using verdict = admission::verdict;
    struct admission_case {
        std::string name;
        std::vector<held> sessions;
        std::optional<ip_address> client;
        bool known;
        // Passed to the judgement as it stands; the cases fill only a few of the 64 slots, so
        // "full" is what the judgement is told, not what the table shows.
        bool full;
        verdict expected;
        refusal why = refusal::source_limit;
        // The slot expected to give way. With two sessions of `other` in 3 and 4, the heavier
        // `crowd` begins at 5, so 5 is its oldest; with four known sessions in 3 to 6, the one not
        // yet known is 7.
        std::uint32_t closing = no_connection;
    };
    const std::vector<admission_case> cases = {
        {"room left", {{crowd, true, 5}}, other, true, false, verdict::admit},
        {"its source at the limit", {{crowd, true, 16}}, crowd, true, false, verdict::refuse, refusal::source_limit},
        {"at the limit when full: refused, nobody closed",
         {{crowd, true, 16}},
         crowd,
         true,
         true,
         verdict::refuse,
         refusal::source_limit},
        {"full: the oldest of the heaviest goes",
         {{other, true, 2}, {crowd, true, 3}},
         mapped(203, 0, 113, 9),
         true,
         true,
         verdict::make_room,
         refusal::made_room,
         5},
        {"the local clients at their limit", {{std::nullopt, true, 16}}, std::nullopt, true, false, verdict::refuse},
        {"::1 beside the local clients at theirs",
         {{std::nullopt, true, 16}},
         ip_address{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1},
         true,
         false,
         verdict::admit},
        {"not yet known, full of known sessions",
         {{crowd, true, 4}},
         std::nullopt,
         false,
         true,
         verdict::refuse,
         refusal::no_room_before_header},
        {"not yet known, full, one not yet known held",
         {{crowd, true, 4}, {std::nullopt, false, 1}},
         std::nullopt,
         false,
         true,
         verdict::make_room,
         refusal::made_room,
         7},
        {"not yet known, room left", {{crowd, true, 4}}, std::nullopt, false, false, verdict::admit},
    };
    for (const admission_case& c : cases) {
        SCOPED_TRACE(c.name);
        fill(c.sessions);
        const admission judged = judge_newcomer(table.networks, lingering(), c.client, c.known, c.full);
        EXPECT_EQ(judged.is, c.expected);
        // The reason is compared for refusals alone, so the default in `why` does not matter to
        // the cases that admit.
        if (c.expected == verdict::refuse) {
            EXPECT_EQ(judged.why, c.why);
        }
        if (c.expected == verdict::make_room) {
            EXPECT_EQ(judged.closing, c.closing);
        }
    }
}

// Slot 3 of the slots 3 to 6 is made to linger. A newcomer not yet known would be refused by a
// full table of known sessions, as the cases above show; a lingering one gives it a place.
TEST_F(admission_of, a_lingering_connection_goes_first_even_for_a_newcomer_not_yet_known) {
    fill({{mapped(192, 0, 2, 7), true, 4}});
    move_to(table, 3, session_phase::answering, 10);
    move_to(table, 3, session_phase::lingering, 11);
    for (const bool known : {true, false}) {
        const admission judged = judge_newcomer(table.networks, lingering(), mapped(203, 0, 113, 9), known, true);
        EXPECT_EQ(judged.is, admission::verdict::make_room) << known;
        EXPECT_EQ(judged.closing, 3U) << known;
    }
}

// Sixteen sessions of one source fill slots 3 to 18 and the connection still waiting for its
// header holds 19. Named as that source it would be the seventeenth, so it is refused; the
// neighbouring address has no session and is admitted.
TEST_F(admission_of, a_header_that_names_a_source_at_its_limit) {
    fill({{mapped(192, 0, 2, 7), true, 16}, {std::nullopt, false, 1}});
    EXPECT_EQ(judge_identified(table.networks, mapped(192, 0, 2, 7)).is, admission::verdict::refuse);
    EXPECT_EQ(judge_identified(table.networks, mapped(192, 0, 2, 8)).is, admission::verdict::admit);
}

}  // namespace
