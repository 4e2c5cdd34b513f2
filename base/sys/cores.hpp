#pragma once
// The cores this process may use: the CPUs its affinity mask allows
// (`taskset`, a scheduler's pinning) and the CPU time its cgroup's quota
// grants (a container, a systemd slice with CPUQuota=), whichever is
// smaller. A quota of 1.5 CPUs counts as 2 cores: the threads of a busy
// process run on up to two at once and are throttled between periods. The
// machine's online CPUs (`std::thread::hardware_concurrency`) say neither.

#include <optional>
#include <string_view>

namespace virodada::sys {

// The CPUs of this thread's affinity mask; at least 1.
int affinity_cores();

// Whole cores a quota allows: the quota over the period rounded up, at
// least 1; none for no limit ("max") or a text that is not a quota.
// cgroup v2's `cpu.max` reads "$MAX $PERIOD" ("max 100000" is no limit);
// v1 keeps `cpu.cfs_quota_us` ("-1" is no limit) and `cpu.cfs_period_us`
// apart.
std::optional<int> cores_of_cpu_max(std::string_view text);
std::optional<int> cores_of_cfs_quota(std::string_view quota_us, std::string_view period_us);

// The smallest quota of the cgroups this process is in, each with its
// ancestors up to the hierarchy's root (v2, then v1's cpu controller); none
// without a quota or where the files cannot be read.
std::optional<int> quota_cores();

// The smaller of the two; at least 1. Read afresh on each call, as a mask
// may change while the process runs.
int usable_cores();

}  // namespace virodada::sys
