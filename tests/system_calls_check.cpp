// Holds the system calls a build of the server made on another
// architecture, as qemu-user recorded them (qemu-aarch64 -strace), to the
// lists its sandbox allows (src/server/sandbox_calls.hpp), numbered for that
// architecture as libseccomp numbers them. Every call from the event loop's
// first wait on must be one the filter lets through, with arguments its
// conditions allow, or one it makes fail (EACCES); any other would end the
// server with SIGSYS.
//
// usage: system_calls_check ARCHITECTURE TRACE
//   ARCHITECTURE as libseccomp names it (aarch64, x86, x86_64); TRACE the
//   file qemu-user wrote. Prints each call made and its verdict; exits 1
//   when a call would end the server, 2 when the trace holds no wait.

#include <seccomp.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sandbox_calls.hpp"

namespace {

// A call as qemu-user writes it: "PID NAME(ARGUMENTS) = RESULT".
struct recorded_call {
    std::string name;
    std::vector<std::string> arguments;
};

std::optional<recorded_call> call_on(const std::string& line) {
    const std::size_t space = line.find(' ');
    const std::size_t opening = line.find('(');
    if (space == std::string::npos || opening == std::string::npos || opening < space ||
        line.find_first_not_of("0123456789") != space) {
        return std::nullopt;
    }
    recorded_call call{line.substr(space + 1, opening - space - 1), {}};
    std::string argument;
    int depth = 0;
    bool quoted = false;
    for (std::size_t at = opening + 1; at < line.size(); ++at) {
        const char character = line[at];
        if (character == '"') {
            quoted = !quoted;
        } else if (!quoted && (character == '(' || character == '{')) {
            ++depth;
        } else if (!quoted && (character == ')' || character == '}') && depth-- == 0) {
            break;
        } else if (!quoted && depth == 0 && character == ',') {
            call.arguments.push_back(argument);
            argument.clear();
            continue;
        }
        argument += character;
    }
    call.arguments.push_back(argument);
    return call;
}

// An argument's value: a number, or flags as qemu spells them.
std::uint64_t value_of(const std::string& argument) {
    const std::map<std::string, std::uint64_t> flags = {{"PROT_NONE", PROT_NONE},         {"PROT_READ", PROT_READ},
                                                        {"PROT_WRITE", PROT_WRITE},       {"PROT_EXEC", PROT_EXEC},
                                                        {"RLIMIT_NOFILE", RLIMIT_NOFILE}, {"NULL", 0}};
    std::uint64_t value = 0;
    std::size_t from = 0;
    while (from <= argument.size()) {
        const std::size_t bar = std::min(argument.find('|', from), argument.size());
        const std::string part = argument.substr(from, bar - from);
        const auto named = flags.find(part);
        value |= named != flags.end() ? named->second : std::strtoull(part.c_str(), nullptr, 0);
        from = bar + 1;
    }
    return value;
}

template <std::size_t count>
bool lists(const std::array<const char*, count>& names, const std::string& name) {
    return std::ranges::any_of(names, [&](const char* listed) { return name == listed; });
}

template <std::size_t count>
bool meets(const std::array<argument_condition, count>& conditions, const recorded_call& call) {
    return std::ranges::all_of(conditions, [&](const argument_condition& condition) {
        return condition.argument < call.arguments.size() &&
               (value_of(call.arguments[condition.argument]) & condition.mask) == condition.equals;
    });
}

// What the filter does with `call`, and whether that ends the server.
struct verdict {
    bool ends_it = false;
    const char* says = "";
};

verdict verdict_on(const recorded_call& call, std::uint32_t architecture) {
    if (seccomp_syscall_resolve_name_arch(architecture, call.name.c_str()) < 0) {
        return {true, "no call of this architecture"};
    }
    if (lists(allowed_calls, call.name)) {
        return {false, "allowed"};
    }
    if (lists(without_exec, call.name)) {
        return meets(no_exec, call) ? verdict{false, "allowed, not executable"} : verdict{true, "executable memory"};
    }
    if (lists(own_descriptor_limit, call.name)) {
        return meets(itself_for_descriptors, call) ? verdict{false, "allowed, its own descriptor limit"}
                                                   : verdict{true, "another limit or another process"};
    }
    if (lists(failing_calls, call.name)) {
        return {false, "fails (EACCES), as the server expects"};
    }
    return {true, "not allowed"};
}

}  // namespace

int main(int argc, char** argv) {
    const std::span<char*> words(argv, static_cast<std::size_t>(argc));
    if (words.size() != 3) {
        static_cast<void>(std::fputs("usage: system_calls_check ARCHITECTURE TRACE\n", stderr));
        return 2;
    }
    const std::uint32_t architecture = seccomp_arch_resolve_name(words[1]);
    std::ifstream trace(words[2]);
    if (architecture == 0 || !trace) {
        static_cast<void>(
            std::fprintf(stderr, "system_calls_check: no such architecture or trace: %s %s\n", words[1], words[2]));
        return 2;
    }
    bool serving = false;
    struct seen_call {
        int times = 0;
        verdict first;         // the verdict on its first use
        bool ends_it = false;  // on any use
    };
    std::map<std::string, seen_call> seen;
    for (std::string line; std::getline(trace, line);) {
        const std::optional<recorded_call> call = call_on(line);
        if (!call) {
            continue;
        }
        serving = serving || call->name == "epoll_wait" || call->name == "epoll_pwait";
        if (serving) {
            seen_call& record = seen[call->name];
            const verdict now = verdict_on(*call, architecture);
            if (record.times++ == 0 || (now.ends_it && !record.ends_it)) {
                record.first = now;
            }
            record.ends_it = record.ends_it || now.ends_it;
        }
    }
    if (!serving) {
        static_cast<void>(std::fputs("system_calls_check: the trace holds no wait of the event loop\n", stderr));
        return 2;
    }
    int ending_it = 0;
    for (const auto& [name, record] : seen) {
        std::printf("%-16s %6d  %s\n", name.c_str(), record.times, record.first.says);
        ending_it += record.ends_it ? 1 : 0;
    }
    return ending_it == 0 ? 0 : 1;
}
