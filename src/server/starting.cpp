/*
 * Takes the server from its options and gathered sockets to the point where its listeners are
 * watched. start_server first derives from them what the connection core needs, chiefly which
 * protocols are listened for and whether a PROXY header is expected; these decide the socket
 * options set and the parts map_memory carves out of one mapping. Log, event loop and the
 * handlers' preparation come before the sandbox, after which files can no longer be opened. The
 * start is logged once the sandbox's report is known. A table that cannot be mapped or a sandbox
 * that cannot be entered is returned as a start_problem.
 */
#include "starting.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <array>
#include <cinttypes>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <span>
#include <string_view>

#include "handlers.hpp"
#include "sandbox.hpp"

namespace {

// One block of this size is carved for the whole server, whatever the number of slots.
constexpr std::size_t read_block_size = std::size_t{128} * 1024;
// The halving in map_memory gives up below this many slots.
constexpr std::uint32_t smallest_table = 2;

// Each part's size is a multiple of 8, so that every part after it is
// aligned as its records need.
constexpr std::size_t rounded(std::size_t bytes) {
    // Adding 7 and clearing the low three bits rounds up: 13 becomes 20, then 16, while 16 and 0
    // stay as they are.
    return (bytes + 7) & ~std::size_t{7};
}

// The memory of the connections is mapped once, for as many slots as there
// can ever be, of which only the pages connections touch take memory; where
// so much cannot be mapped, as many as can be, halving; false when not even
// two can.
bool map_memory(serving_state& serving) {
    connection_core& core = serving.core;
    std::array<std::uint64_t, 2> seed{};
    // With GRND_NONBLOCK the call fails rather than waits while the kernel's random source is not
    // ready, so a start early in the boot is not held up; the clock is read instead.
    if (getrandom(seed.data(), sizeof seed, GRND_NONBLOCK) != sizeof seed) {
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        seed[0] = static_cast<std::uint64_t>(now.tv_sec) * 1000000000U + static_cast<std::uint64_t>(now.tv_nsec);
    }
    for (std::uint32_t capacity = max_connection_slots; capacity >= smallest_table; capacity /= 2) {
        std::array<std::size_t, protocols> each{};
        std::array<std::size_t, protocols> shared{};
        for (std::size_t speaks = 0; speaks < protocols; ++speaks) {
            const protocol_handler& handler = *protocol_handlers[speaks];
            // A handler that holds its connections apart keeps its fixed number of places at every
            // capacity; the others get one for each slot, so their part shrinks with each halving.
            const std::size_t places = handler.held_apart.value_or(capacity);
            // A protocol without a listener gets no memory, so core.listening must be filled in
            // before this runs.
            each[speaks] = core.listening[speaks] ? rounded(handler.bytes_per_connection * places) : 0;
            shared[speaks] = core.listening[speaks] ? rounded(handler.shared_bytes) : 0;
        }
        const std::size_t table_part = table_bytes(capacity);
        const std::size_t record_part = rounded(sizeof(connection_record) * capacity);
        const std::size_t header_part = core.expects_header ? rounded(sizeof(proxy_header_reader) * capacity) : 0;
        std::size_t bytes = table_part + record_part + header_part + read_block_size;
        for (std::size_t speaks = 0; speaks < protocols; ++speaks) {
            bytes += each[speaks] + shared[speaks];
        }
        // Anonymous memory comes zeroed, and the casts below use it in place as records and header
        // readers, with no constructor run.
        void* const memory = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (memory == MAP_FAILED) {
            continue;
        }
        std::span<std::byte> rest(static_cast<std::byte*>(memory), bytes);
        // Cuts each part off the front of what is left. The parts carved must be the very ones
        // added up in `bytes`: first() may not be asked for more than remains, and a part of
        // another size would shift all that follow.
        const auto carve = [&rest](std::size_t part) {
            const std::span<std::byte> carved = rest.first(part);
            rest = rest.subspan(part);
            return carved;
        };
        core.table = lay_out_table(carve(table_part), capacity, seed);
        core.records = std::span(reinterpret_cast<connection_record*>(carve(record_part).data()), capacity);
        // Without PROXY headers the part is empty, and so is the span.
        core.headers = std::span(reinterpret_cast<proxy_header_reader*>(carve(header_part).data()),
                                 core.expects_header ? capacity : 0);
        for (std::size_t speaks = 0; speaks < protocols; ++speaks) {
            core.memory[speaks] = {carve(each[speaks]), carve(shared[speaks])};
        }
        const std::span<std::byte> block = carve(read_block_size);
        core.read_block = std::span(reinterpret_cast<char*>(block.data()), block.size());
        // Replaces the maximum start_server put there with the capacity really mapped; log_started
        // compares the two.
        core.descriptors.capacity = capacity;
        return true;
    }
    return false;
}

// What every TCP listener's connections take from it: an urgent byte read
// in line, and a count of what each read leaves, so that the server knows
// when it has read all a client sent. Behind a balancer the client speaks
// first, its PROXY header as the connection opens: the kernel hands a
// players' connection over once data has come, so that the header is there
// when admission judges it. And where room can be made among the players:
// the groups their clients may count toward, by their listeners' families.
void prepare_listeners(connection_core& core, const listener_set& listeners) {
    const int seconds = core.expects_header ? 2 : 0;  // 2: one retransmission of the handshake's answer
    const int on = 1;
    std::array<bool, room_levels>& possible = core.rooms_possible;
    possible[index_of(room_level::lingering)] = true;
    for (const room_level balanced : {room_level::unknown, room_level::ipv4_16, room_level::ipv6_32}) {
        // A PROXY header can name a client of either family, whatever the listener's own, so these
        // are all possible at once. Without headers the listeners below decide the IPv4 and IPv6
        // groups, and `unknown` stays impossible.
        possible[index_of(balanced)] = core.expects_header;
    }
    for (const listener& one : std::span(listeners.all).first(listeners.count)) {
        // The listener is the players' when its handler does not hold its connections apart. Each
        // |= keeps what an earlier listener made possible.
        const bool players = !protocol_handlers[index_of(one.speaks)]->held_apart;
        possible[index_of(room_level::local)] |= players && one.local;
        // A UNIX-domain socket has no TCP options to set and no address family to add.
        if (one.local) {
            continue;
        }
        setsockopt(one.descriptor, SOL_SOCKET, SO_OOBINLINE, &on, sizeof on);
        setsockopt(one.descriptor, IPPROTO_TCP, TCP_INQ, &on, sizeof on);
        if (players) {
            // Set even when `seconds` is 0, which turns the option off on a socket handed over
            // with it on.
            setsockopt(one.descriptor, IPPROTO_TCP, TCP_DEFER_ACCEPT, &seconds, sizeof seconds);
        }
        int only_ipv6 = 1;
        socklen_t length = sizeof only_ipv6;
        // The option cannot be read from an IPv4 socket, so success itself tells the family. An
        // IPv6 listener with the option at 0 takes IPv4 clients too and makes both groups
        // possible; one with it at 1 adds the IPv6 group alone.
        const bool ipv6 = getsockopt(one.descriptor, IPPROTO_IPV6, IPV6_V6ONLY, &only_ipv6, &length) == 0;
        possible[index_of(room_level::ipv4_16)] |= players && (!ipv6 || only_ipv6 == 0);
        possible[index_of(room_level::ipv6_32)] |= players && ipv6;
    }
}

// Where `one` listens, as the log names it: an address and port, or a
// UNIX-domain socket's path.
std::array<char, 128> address_of_listener(const listener& one) {
    // Zeroed, so a socket of a family not handled below gives an empty name.
    std::array<char, 128> named{};
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    std::array<char, INET6_ADDRSTRLEN> numeric{};
    if (getsockname(one.descriptor, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        static_cast<void>(std::snprintf(named.data(), named.size(), "an address it cannot read"));
    } else if (address.ss_family == AF_INET) {
        const auto& ipv4 = reinterpret_cast<const sockaddr_in&>(address);
        inet_ntop(AF_INET, &ipv4.sin_addr, numeric.data(), numeric.size());
        static_cast<void>(std::snprintf(named.data(), named.size(), "%s:%u", numeric.data(), ntohs(ipv4.sin_port)));
    } else if (address.ss_family == AF_INET6) {
        const auto& ipv6 = reinterpret_cast<const sockaddr_in6&>(address);
        inet_ntop(AF_INET6, &ipv6.sin6_addr, numeric.data(), numeric.size());
        static_cast<void>(std::snprintf(named.data(), named.size(), "[%s]:%u", numeric.data(), ntohs(ipv6.sin6_port)));
    } else if (address.ss_family == AF_UNIX) {
        const auto& local = reinterpret_cast<const sockaddr_un&>(address);
        // An abstract name starts with a NUL byte, shown as '@' and skipped. An unnamed socket
        // also has a zero there, but its length covers the family alone, so it gets no '@'. strlen
        // finds an end because `address` was zeroed and is larger than a sockaddr_un.
        const bool abstract = length > sizeof(sa_family_t) && local.sun_path[0] == '\0';
        static_cast<void>(std::snprintf(named.data(), named.size(), "%s%.*s", abstract ? "@" : "",
                                        static_cast<int>(std::strlen(local.sun_path + (abstract ? 1 : 0))),
                                        local.sun_path + (abstract ? 1 : 0)));
    }
    return named;
}

// Each listener: what its clients speak and where, and how the server got it.
std::array<char, 3072> listeners_named(const listener_set& listeners) {
    std::array<char, 3072> named{};
    std::size_t length = 0;
    for (const listener& one : std::span(listeners.all).first(listeners.count)) {
        const std::string_view speaks = label_of(one.speaks);
        std::array<char, 32> handed{};
        if (!one.opened_here) {
            // Standard input shows as fd 0, systemd's sockets as fd 3 and up.
            static_cast<void>(std::snprintf(handed.data(), handed.size(), " (handed over, fd %d)", one.descriptor));
        }
        // The array address_of_listener returns is a temporary that lives until the end of this
        // statement, long enough for the call to read it.
        const int added = std::snprintf(named.data() + length, named.size() - length, "%s%.*s on %s%s",
                                        length == 0 ? "" : ", ", static_cast<int>(speaks.size()), speaks.data(),
                                        address_of_listener(one).data(), handed.data());
        // snprintf returns the length the whole text would have had, or a negative number on
        // failure, so it is bounded both ways. Once the text is full, length stays at 3071 and
        // later listeners only rewrite the final NUL.
        length = std::min(length + static_cast<std::size_t>(std::max(added, 0)), named.size() - 1);
    }
    return named;
}

// Sums up the start in one line, and adds a second when the table is smaller than the maximum. It
// reports what map_memory and the sandbox came to, so it must follow both.
void log_started(serving_state& serving, std::string_view listening, const sandbox_report& sandboxed,
                 std::int64_t now_ms) {
    connection_core& core = serving.core;
    const std::span<const listener> all = std::span(serving.listeners.all).first(serving.listeners.count);
    const auto opened = static_cast<std::size_t>(
        std::count_if(all.begin(), all.end(), [](const listener& one) { return one.opened_here; }));
    const bool ipv4_instead = std::any_of(all.begin(), all.end(), [](const listener& one) { return one.ipv4_instead; });
    const std::size_t trusted = serving.options.trusted_count;
    std::array<char, 96> balancer{};
    if (core.expects_header) {
        static_cast<void>(std::snprintf(balancer.data(), balancer.size(),
                                        "; every connection starts with a PROXY header, from %zu trusted network%s",
                                        trusted, trusted == 1 ? "" : "s"));
    }
    std::array<char, 160> sandbox{};
    // The precision of 0 prints an ABI of 0 as nothing, so the whole Landlock remark vanishes
    // together; an ABI of 4 gives ", no file system (Landlock ABI 4)".
    static_cast<void>(std::snprintf(
        sandbox.data(), sandbox.size(), "; %s%s%s%.0d%s",
        !serving.options.sandboxed ? "not sandboxed (--no-sandbox)" : "sandboxed: a filter of its system calls",
        sandboxed.loosened ? ", loosened for its sanitizer" : "",
        sandboxed.landlock_abi > 0 ? ", no file system (Landlock ABI " : "", sandboxed.landlock_abi,
        sandboxed.landlock_abi > 0 ? ")" : ""));
    // The sockets handed over are those the server did not open, so standard input counts among
    // them.
    log_line(core.log, log_kind::started, now_ms,
             "serving: descriptor limit %" PRIu64 ", %" PRIu32
             " connection slots; listening sockets: %zu handed over, %zu of its own: %.*s%s%s%s",
             core.descriptors.limit, usable_slots(core.descriptors), all.size() - opened, opened,
             static_cast<int>(listening.size()), listening.data(),
             ipv4_instead ? " ([::] opened as 0.0.0.0: the system has no IPv6)" : "", balancer.data(), sandbox.data());
    if (core.descriptors.capacity < max_connection_slots) {
        log_line(core.log, log_kind::small_table, now_ms,
                 "the connection table for %" PRIu32 " slots could not be mapped (the address space limit?): %" PRIu32
                 " slots at most",
                 max_connection_slots, core.descriptors.capacity);
    }
}

}  // namespace

start_problem start_server(serving_state& serving, const listener_set& listeners, const serving_options& options) {
    connection_core& core = serving.core;
    serving.listeners = listeners;
    serving.options = options;
    // Trusted networks alone decide this. It is set before prepare_listeners and map_memory, which
    // both read it.
    core.expects_header = options.trusted_count > 0;
    core.handlers = &protocol_handlers;
    prepare_listeners(core, listeners);
    for (const listener& one : std::span(listeners.all).first(listeners.count)) {
        core.listening[static_cast<std::size_t>(one.speaks)] = true;
        // A listener that holds its connections apart has its descriptors
        // set aside, one more than its slots.
        const std::uint32_t apart = protocol_handlers[index_of(one.speaks)]->held_apart.value_or(0);
        // The largest need is kept, not the sum, as listeners of one protocol share its places: 8
        // held apart set aside 9 descriptors, with one such listener or two.
        core.descriptors.set_aside = std::max<std::uint64_t>(core.descriptors.set_aside, apart > 0 ? apart + 1 : 0);
    }
    hold_standard_streams();
    // The mapping comes later, so the limit is raised with the largest table in view; map_memory
    // then lowers the capacity if it must.
    core.descriptors.capacity = max_connection_slots;
    raise_descriptor_limit(core.descriptors);
    open_server_log(core.log);
    open_event_loop(core.loop, core.log);
    if (!map_memory(serving)) {
        return problem("cannot map a connection table, even of %" PRIu32 " slots (the address space limit?)",
                       smallest_table);
    }
    // The origins are taken from serving's own options, not from the parameter, which need not
    // last beyond this call.
    const protocol_settings settings{
        .server = &core, .origins = std::span(serving.options.web_origins).first(serving.options.web_origin_count)};
    for (std::size_t speaks = 0; speaks < protocols; ++speaks) {
        if (core.listening[speaks] && protocol_handlers[speaks]->prepare != nullptr) {
            // No single connection is concerned yet, so the first pointer is null and only the
            // shared part, carved by map_memory, is passed.
            protocol_handlers[speaks]->prepare({nullptr, core.memory[speaks].shared.data()}, settings);
        }
    }
    // Stands after the log, the event loop and the handlers' preparation, which may each have
    // opened descriptors.
    count_descriptors_kept(core.descriptors);
    // Named before the sandbox, which leaves the sockets' addresses unread.
    const std::array<char, 3072> listening = listeners_named(listeners);
    sandbox_report sandboxed;
    // With --no-sandbox the report keeps its defaults, no Landlock and not loosened. Whatever
    // needs a path opened or a socket made must be done above this point, as the filter fails the
    // first and ends the process at the second.
    if (options.sandboxed) {
        if (start_problem kept_out = enter_sandbox(sandboxed)) {
            return kept_out;
        }
    }
    const std::int64_t now_ms = monotonic_ms();
    log_started(serving, listening.data(), sandboxed, now_ms);
    // Comes last, so that no listener is watched before the sandbox, if asked for, is in force;
    // the same reading of the clock serves the log and the watch.
    watch_listeners(serving, now_ms);
    return {};
}
