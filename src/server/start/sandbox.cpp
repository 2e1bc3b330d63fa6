#include "sandbox.hpp"

#include <linux/landlock.h>
#include <seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <span>

#include "build.hpp"
#include "sandbox_calls.hpp"

namespace {

// Gives up the file system: a ruleset that handles every right over files
// the kernel knows and grants none.
int give_up_file_system() {
    const long abi = syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
    if (abi < 1) {
        return 0;  // no Landlock here: the filter below forbids opening files all the same
    }
    // ABI 1 knows 13 rights, 2 adds REFER, 3 TRUNCATE, 5 IOCTL_DEV.
    const unsigned rights = 13U + (abi >= 2 ? 1U : 0U) + (abi >= 3 ? 1U : 0U) + (abi >= 5 ? 1U : 0U);
    landlock_ruleset_attr ruleset{};
    ruleset.handled_access_fs = (std::uint64_t{1} << rights) - 1;
    const long handle = syscall(SYS_landlock_create_ruleset, &ruleset, sizeof ruleset, 0);
    if (handle < 0) {
        return 0;
    }
    const long restricted = syscall(SYS_landlock_restrict_self, handle, 0);
    close(static_cast<int>(handle));
    return restricted == 0 ? static_cast<int>(abi) : 0;
}

// Adds `action` for each call of `names`, with `conditions`; false when one
// is unknown to libseccomp or cannot be added.
template <std::size_t count, std::size_t conditions_count = 0>
bool add_calls(scmp_filter_ctx filter, std::uint32_t action, const std::array<const char*, count>& names,
               const std::array<argument_condition, conditions_count>& conditions = {}) {
    std::array<scmp_arg_cmp, conditions_count> compared{};
    std::ranges::transform(conditions, compared.begin(), [](const argument_condition& condition) {
        return scmp_arg_cmp{.arg = condition.argument,
                            .op = SCMP_CMP_MASKED_EQ,
                            .datum_a = condition.mask,
                            .datum_b = condition.equals};
    });
    return std::ranges::all_of(names, [&](const char* name) {
        const int call = seccomp_syscall_resolve_name(name);
        return call != __NR_SCMP_ERROR &&
               seccomp_rule_add_array(filter, action, call, static_cast<unsigned>(compared.size()), compared.data()) ==
                   0;
    });
}

start_problem install_filter(bool sanitized) {
    scmp_filter_ctx filter = seccomp_init(SCMP_ACT_KILL_PROCESS);
    if (filter == nullptr) {
        return problem("cannot sandbox itself: seccomp_init failed");
    }
    // A call made under another architecture's numbering ends the process too.
    const bool architecture_checked = seccomp_attr_set(filter, SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_KILL_PROCESS) == 0;
    const bool added = architecture_checked && add_calls(filter, SCMP_ACT_ALLOW, allowed_calls) &&
                       add_calls(filter, SCMP_ACT_ALLOW, without_exec, no_exec) &&
                       add_calls(filter, SCMP_ACT_ALLOW, own_descriptor_limit, itself_for_descriptors) &&
                       add_calls(filter, sanitized ? SCMP_ACT_ALLOW : SCMP_ACT_ERRNO(EACCES), failing_calls) &&
                       (!sanitized || add_calls(filter, SCMP_ACT_ALLOW, sanitizer_calls));
    const int loaded = added ? seccomp_load(filter) : -1;
    seccomp_release(filter);
    if (loaded != 0) {
        return problem("cannot sandbox itself: its seccomp filter was not %s (%s)", added ? "loaded" : "made",
                       strerrordesc_np(loaded < 0 ? -loaded : EINVAL));
    }
    return {};
}

}  // namespace

start_problem enter_sandbox(sandbox_report& report) {
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
        return problem("cannot sandbox itself: no-new-privileges refused (%s)", strerrordesc_np(errno));
    }
    report.loosened = built_with_a_sanitizer;
    report.landlock_abi = report.loosened ? 0 : give_up_file_system();
    return install_filter(report.loosened);
}
