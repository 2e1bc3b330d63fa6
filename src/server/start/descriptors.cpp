#include "descriptors.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

void hold_standard_streams() {
    for (const int stream : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
        if (fcntl(stream, F_GETFD) < 0 && errno == EBADF) {
            open("/dev/null", O_RDWR);  // lands on `stream`, the lowest free
        }
    }
}

// prlimit(2), which is prlimit64 on every architecture, where getrlimit is
// another call on some (ugetrlimit on 32-bit x86): the sandbox allows this
// one alone, on the server's own descriptor limit.
void raise_descriptor_limit(descriptor_budget& budget) {
    rlimit limit{};
    if (prlimit(0, RLIMIT_NOFILE, nullptr, &limit) != 0) {
        return;
    }
    const rlim_t wanted = std::min<rlim_t>(limit.rlim_max, budget.capacity);
    if (limit.rlim_cur < wanted) {
        limit.rlim_cur = wanted;
        if (prlimit(0, RLIMIT_NOFILE, &limit, nullptr) != 0) {
            prlimit(0, RLIMIT_NOFILE, nullptr, &limit);
        }
    }
    budget.limit = limit.rlim_cur;
}

void count_descriptors_kept(descriptor_budget& budget) {
    take_spare_again(budget);
    std::array<pollfd, 1024> probes{};
    const std::uint64_t below = std::min<std::uint64_t>(budget.limit, budget.capacity);
    std::uint64_t open = 0;
    for (std::uint64_t first = 0; first < below; first += probes.size()) {
        const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(probes.size(), below - first));
        for (std::size_t probe = 0; probe < count; ++probe) {
            probes[probe] = {static_cast<int>(first + probe), 0, 0};
        }
        poll(probes.data(), count, 0);
        open +=
            static_cast<std::uint64_t>(std::count_if(probes.begin(), probes.begin() + static_cast<long>(count),
                                                     [](const pollfd& probe) { return probe.revents != POLLNVAL; }));
    }
    budget.kept = open;
}

std::uint32_t usable_slots(const descriptor_budget& budget) {
    const std::uint64_t descriptors = std::min<std::uint64_t>(budget.limit, budget.capacity);
    const std::uint64_t not_for_players = budget.kept + budget.set_aside;
    return descriptors > not_for_players ? static_cast<std::uint32_t>(descriptors - not_for_players) : 0;
}

void give_up_spare(descriptor_budget& budget) {
    if (budget.spare >= 0) {
        close(budget.spare);
        budget.spare = -1;
    }
}

// An event descriptor needs no path: it can be made again in the sandbox.
void take_spare_again(descriptor_budget& budget) {
    if (budget.spare < 0) {
        budget.spare = eventfd(0, EFD_CLOEXEC);
    }
}
