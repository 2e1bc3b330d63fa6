// The server's table of connections on its own: which addresses count as one
// source; and which connection is closed to make room, held against a plain
// model that looks at everything, through long runs of accepts, headers,
// answers and closes from addresses that share networks at every level, so
// that the counts, their buckets and the hash that finds the networks stay
// right as entries come and go.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "admission.hpp"
#include "connection_table.hpp"

namespace {

// A group as the model names it: a network, or the connections not yet
// known, or the local clients (prefixes no network has).
using group_name = network;
constexpr group_name unknown_group{{}, 255};
constexpr group_name local_group{{}, 254};

// The groups a connection in `phase` from `from` counts toward, widest
// first; a client without an address is a local one.
std::vector<group_name> path_of(session_phase phase, const std::optional<ip_address>& from) {
    if (phase == session_phase::awaiting_header) {
        return {unknown_group};
    }
    if (phase == session_phase::lingering) {
        return {};
    }
    if (!from) {
        return {local_group};
    }
    const ip_address& client = *from;
    std::vector<group_name> path;
    if (is_ipv4(client)) {
        for (const std::uint8_t level : ipv4_levels) {
            path.push_back(network_around(client, static_cast<std::uint8_t>(level + ipv4_prefix_offset)));
        }
    } else {
        for (const std::uint8_t level : ipv6_levels) {
            path.push_back(network_around(client, level));
        }
    }
    return path;
}

struct model_connection {
    std::uint32_t slot;
    std::uint64_t joined;  // when it began to count toward its group, or began lingering
    session_phase phase;
    std::optional<ip_address> client;  // once known
    std::vector<group_name> path;

    model_connection(std::uint32_t slot_number, std::uint64_t joined_at, session_phase now,
                     const std::optional<ip_address>& from)
        : slot(slot_number), joined(joined_at), phase(now), client(from), path(path_of(now, from)) {}
    void move_to(session_phase next) {
        phase = next;
        path = path_of(next, client);
    }
};

struct name_order {
    bool operator()(const group_name& one, const group_name& other) const {
        return one.prefix != other.prefix ? one.prefix < other.prefix : one.address < other.address;
    }
};

struct model {
    std::vector<model_connection> open;
    std::map<group_name, std::uint64_t, name_order> last_changed;  // when each group's count last changed
    std::uint64_t clock = 0;

    void touch(const model_connection& c) {
        for (const group_name& group : c.path) {
            last_changed[group] = ++clock;
        }
    }

    [[nodiscard]] int held_by_source(const std::optional<ip_address>& client) const {
        const group_name source = client ? source_of(*client) : local_group;
        return static_cast<int>(std::count_if(open.begin(), open.end(), [&](const model_connection& c) {
            return !c.path.empty() && c.path.back() == source;
        }));
    }

    // The oldest connection in `phase`, or none.
    [[nodiscard]] const model_connection* oldest_in(session_phase phase) const {
        const model_connection* chosen = nullptr;
        for (const model_connection& c : open) {
            if (c.phase == phase && (chosen == nullptr || c.joined < chosen->joined)) {
                chosen = &c;
            }
        }
        return chosen;
    }

    // The choice for a newcomer not yet known: never a known client's session.
    [[nodiscard]] std::uint32_t room_among_unknown() const {
        const model_connection* chosen = oldest_in(session_phase::lingering);
        chosen = chosen != nullptr ? chosen : oldest_in(session_phase::awaiting_header);
        return chosen == nullptr ? no_connection : chosen->slot;
    }

    // The choice the table must make, found by looking at everything.
    [[nodiscard]] std::uint32_t room() const {
        const model_connection* chosen = oldest_in(session_phase::lingering);
        if (chosen != nullptr) {
            return chosen->slot;
        }
        std::vector<const model_connection*> within;
        for (const model_connection& c : open) {
            within.push_back(&c);
        }
        for (std::size_t level = 0;; ++level) {
            std::map<group_name, int, name_order> held;
            for (const model_connection* c : within) {
                if (level < c->path.size()) {
                    ++held[c->path[level]];
                }
            }
            if (held.empty()) {
                break;
            }
            const auto heaviest = std::max_element(held.begin(), held.end(), [&](const auto& one, const auto& other) {
                return one.second != other.second ? one.second < other.second
                                                  : last_changed.at(one.first) > last_changed.at(other.first);
            });
            std::erase_if(within, [&](const model_connection* c) {
                return level >= c->path.size() || !(c->path[level] == heaviest->first);
            });
        }
        for (const model_connection* c : within) {
            if (chosen == nullptr || c->joined < chosen->joined) {
                chosen = c;
            }
        }
        return chosen == nullptr ? no_connection : chosen->slot;
    }
};

ip_address mapped(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
    return {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, a, b, c, d};
}

// The connection admission closes to make room for a newcomer from an
// address of its own, its client known or not yet known, when every slot is
// in use; none when it would refuse it instead.
std::uint32_t room_for(const connection_table& table, bool known) {
    return judge_newcomer(table.networks, longest_in(table, session_phase::lingering), mapped(192, 0, 2, 1), known,
                          true)
        .closing;
}

TEST(connection_table, makes_room_as_a_plain_look_at_everything_would) {
    constexpr std::uint32_t capacity = 200;
    std::vector<std::byte> memory(table_bytes(capacity));
    connection_table table = lay_out_table(memory, capacity, {0x1234, 0x5678});
    model expected;
    std::vector<std::uint32_t> free_slots;
    for (std::uint32_t slot = capacity; slot-- > 3;) {
        free_slots.push_back(slot);
    }
    std::mt19937 generator(7474);  // NOLINT(cert-msc32-c,cert-msc51-cpp): the same run every time, on purpose
    const auto random = [&generator](std::size_t below) { return static_cast<std::size_t>(generator()) % below; };
    // Few choices at each level, so that networks are shared at every level
    // and many sources reach their limit; now and then a local client.
    const auto random_client = [&]() -> std::optional<ip_address> {
        if (random(8) == 0) {
            return std::nullopt;
        }
        if (random(2) == 0) {
            return mapped(10, static_cast<std::uint8_t>(random(2)), static_cast<std::uint8_t>(random(3)),
                          static_cast<std::uint8_t>(random(4)));
        }
        ip_address address{0x20, 0x01, 0x0d, static_cast<std::uint8_t>(0xb8 + random(2))};
        address[5] = static_cast<std::uint8_t>(random(2));  // the /48
        address[6] = static_cast<std::uint8_t>(random(2));  // the /56
        address[7] = static_cast<std::uint8_t>(random(3));  // the /64
        address[15] = static_cast<std::uint8_t>(random(256));
        return address;
    };
    std::int64_t now = 0;
    for (int step = 0; step < 200000; ++step) {
        const std::size_t action = random(10);
        ++now;
        if (action < 4 && !free_slots.empty()) {
            // A new connection, half of them behind a balancer.
            const std::uint32_t slot = free_slots.back();
            if (random(2) == 0) {
                take_in_unknown(table, slot, now);
                expected.open.emplace_back(slot, expected.clock + 1, session_phase::awaiting_header, ip_address{});
            } else {
                const std::optional<ip_address> client = random_client();
                const bool room = has_room_for(table.networks, client);
                ASSERT_EQ(room, expected.held_by_source(client) < static_cast<int>(max_sessions_per_source));
                if (!room) {
                    continue;
                }
                take_in(table, slot, client, session_phase::awaiting_number, now);
                expected.open.emplace_back(slot, expected.clock + 1, session_phase::awaiting_number, client);
            }
            expected.touch(expected.open.back());
            free_slots.pop_back();
        } else if (action < 6 && !expected.open.empty()) {
            // A header completes, or a number comes, or an answer is written.
            model_connection& c = expected.open[random(expected.open.size())];
            if (c.phase == session_phase::awaiting_header) {
                // A header names an address: a local client sends none.
                const ip_address client = random_client().value_or(mapped(10, 9, 9, 9));
                const bool room = has_room_for(table.networks, client);
                ASSERT_EQ(room, expected.held_by_source(client) < static_cast<int>(max_sessions_per_source));
                if (room) {
                    identify(table, c.slot, client, session_phase::awaiting_number, now);
                    expected.touch(c);
                    c = model_connection(c.slot, expected.clock + 1, session_phase::awaiting_number, client);
                    expected.touch(c);
                } else {
                    release(table, c.slot);
                    expected.touch(c);
                    free_slots.push_back(c.slot);
                    c = expected.open.back();
                    expected.open.pop_back();
                }
            } else if (c.phase == session_phase::awaiting_number) {
                move_to(table, c.slot, session_phase::answering, now);
                c.move_to(session_phase::answering);
            } else if (c.phase == session_phase::answering) {
                move_to(table, c.slot, session_phase::lingering, now);
                expected.touch(c);
                c.move_to(session_phase::lingering);
                c.joined = ++expected.clock;
            }
        } else if (!expected.open.empty()) {
            // A close: most often the one the table would choose.
            const std::uint32_t slot =
                action == 9 ? expected.open[random(expected.open.size())].slot : room_for(table, true);
            const auto found = std::find_if(expected.open.begin(), expected.open.end(),
                                            [&](const model_connection& c) { return c.slot == slot; });
            ASSERT_NE(found, expected.open.end());
            release(table, slot);
            expected.touch(*found);
            free_slots.push_back(slot);
            *found = expected.open.back();
            expected.open.pop_back();
        }
        ASSERT_EQ(room_for(table, true), expected.room()) << "after step " << step;
        ASSERT_EQ(room_for(table, false), expected.room_among_unknown()) << "after step " << step;
        ASSERT_EQ(table.in_use, expected.open.size());
    }
}

TEST(connection_table, names_the_widest_network_and_the_source_of_a_session) {
    constexpr std::uint32_t capacity = 16;
    std::vector<std::byte> memory(table_bytes(capacity));
    connection_table table = lay_out_table(memory, capacity, {1, 2});
    const ip_address first = mapped(192, 0, 2, 7);
    const ip_address second = mapped(192, 0, 3, 8);
    const ip_address sixth{0x20, 0x01, 0x0d, 0xb8, 0, 1, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0x33};
    take_in(table, 3, first, session_phase::awaiting_number, 0);
    take_in(table, 4, first, session_phase::awaiting_number, 0);
    take_in(table, 5, second, session_phase::awaiting_number, 0);
    take_in(table, 6, sixth, session_phase::awaiting_number, 0);
    take_in_unknown(table, 7, 0);

    const group_entry& widest = table.networks.groups[widest_group_of(table.networks, 3)];
    EXPECT_TRUE(widest.name == network_around(first, 112));
    EXPECT_EQ(widest.sessions, 3U);
    EXPECT_TRUE(table.networks.groups[table.networks.links[3].group].name == network_around(first, 128));
    EXPECT_EQ(table.networks.groups[table.networks.links[3].group].sessions, 2U);
    EXPECT_TRUE(table.networks.groups[widest_group_of(table.networks, 6)].name == network_around(sixth, 32));
    EXPECT_TRUE(table.networks.groups[table.networks.links[6].group].name == network_around(sixth, 64));
    EXPECT_EQ(widest_group_of(table.networks, 7), not_yet_known);
    // The /16 holds most: its heavier /24, the address that holds two, the
    // older of its sessions.
    EXPECT_EQ(room_for(table, true), 3U);
}

// ---------------------------------------------------------------------------
// Sources.

sockaddr_storage peer(const std::string& address, std::uint16_t port) {
    sockaddr_storage storage{};
    if (address.find(':') == std::string::npos) {
        sockaddr_in ipv4{};
        ipv4.sin_family = AF_INET;
        ipv4.sin_port = htons(port);
        EXPECT_EQ(inet_pton(AF_INET, address.c_str(), &ipv4.sin_addr), 1) << address;
        std::memcpy(&storage, &ipv4, sizeof ipv4);
    } else {
        sockaddr_in6 ipv6{};
        ipv6.sin6_family = AF_INET6;
        ipv6.sin6_port = htons(port);
        EXPECT_EQ(inet_pton(AF_INET6, address.c_str(), &ipv6.sin6_addr), 1) << address;
        std::memcpy(&storage, &ipv6, sizeof ipv6);
    }
    return storage;
}

struct source_case {
    std::string first;
    std::string second;
    bool same_source;
};

TEST(connection_source, addresses_that_count_together) {
    const std::vector<source_case> cases = {
        // IPv4: the whole address, whatever the port.
        {"192.0.2.7", "192.0.2.7", true},
        {"192.0.2.7", "192.0.2.8", false},
        {"127.0.0.1", "127.0.0.2", false},
        // An IPv4-mapped IPv6 address is its IPv4 address, in full.
        {"192.0.2.7", "::ffff:192.0.2.7", true},
        {"::ffff:192.0.2.7", "::ffff:192.0.2.8", false},
        // IPv6: one /64 is one source.
        {"2001:db8:1:2::1", "2001:db8:1:2:ffff:ffff:ffff:ffff", true},
        {"2001:db8:1:2::1", "2001:db8:1:3::1", false},
        {"::1", "::2", true},
        // Neither spelling of an IPv4 address shares a source with an IPv6 /64.
        {"0.0.0.1", "::1", false},
        {"192.0.2.7", "::", false},
    };
    for (const source_case& c : cases) {
        EXPECT_EQ(source_of(*address_of(peer(c.first, 1000))) == source_of(*address_of(peer(c.second, 2000))),
                  c.same_source)
            << c.first << " and " << c.second;
    }
}

TEST(connection_source, a_unix_domain_peer_has_no_address_and_counts_apart_from_every_address) {
    sockaddr_storage local{};
    local.ss_family = AF_UNIX;
    EXPECT_FALSE(address_of(local).has_value());
    // The local clients fill their one source; ::1, whose /64 holds the
    // all-zero address, still has room.
    constexpr std::uint32_t capacity = 40;
    std::vector<std::byte> memory(table_bytes(capacity));
    connection_table table = lay_out_table(memory, capacity, {3, 4});
    for (std::uint32_t slot = 3; slot < 3 + max_sessions_per_source; ++slot) {
        ASSERT_TRUE(has_room_for(table.networks, address_of(local)));
        take_in(table, slot, address_of(local), session_phase::awaiting_number, 0);
    }
    EXPECT_FALSE(has_room_for(table.networks, address_of(local)));
    EXPECT_TRUE(has_room_for(table.networks, address_of(peer("::1", 1))));
    EXPECT_TRUE(has_room_for(table.networks, address_of(peer("::", 1))));
    EXPECT_EQ(table.networks.links[3].group, local_clients);
}

}  // namespace

namespace {

// The networks of one level that differ in one byte land each in a bucket
// of its own, whatever the seed: no run of neighbours an attacker can
// choose shares a bucket, at any level.
TEST(network_hash, spreads_networks_that_differ_in_one_byte_over_as_many_buckets) {
    constexpr std::uint32_t capacity = 65536;
    std::vector<std::byte> memory(table_bytes(capacity));
    struct level {
        std::string name;
        ip_address first;
        std::size_t varied_byte;
        std::uint8_t prefix;
    };
    const std::vector<level> levels = {
        {"the addresses of one IPv4 /24", mapped(10, 1, 2, 0), 15, 128},
        {"the /24s of one IPv4 /16", mapped(10, 1, 0, 0), 14, 96 + 24},
        {"the /64s of one IPv6 /56", {0x20, 0x01, 0x0d, 0xb8, 0, 1, 2, 0}, 7, 64},
        {"the /48s of one IPv6 /32", {0x20, 0x01, 0x0d, 0xb8, 0, 0}, 5, 48},
    };
    for (const std::array<std::uint64_t, 2> seed : {std::array<std::uint64_t, 2>{0, 0}, {0x1234, 0x5678}, {~0ULL, 1}}) {
        const connection_table table = lay_out_table(memory, capacity, seed);
        for (const level& l : levels) {
            std::set<std::size_t> homes;
            for (unsigned byte = 0; byte < 256; ++byte) {
                ip_address address = l.first;
                address[l.varied_byte] = static_cast<std::uint8_t>(byte);
                homes.insert(home_of(table.networks, network_around(address, l.prefix)));
            }
            EXPECT_GE(homes.size(), 250U) << l.name << ", seed " << seed[0];
        }
    }
}

}  // namespace
