// How many CPUs this process may actually run on: the CPUs of its affinity mask, cut to
// the cgroup's CPU quota. On a shared machine or in a container the hardware count
// would oversubscribe.
#pragma once

#include <optional>
#include <string>

namespace vtcli {

// CPUs granted by a cgroup v2 `cpu.max` text ("QUOTA PERIOD" in microseconds, or "max
// PERIOD"): quota / period rounded up, at least 1. Nothing for no limit or an unreadable text.
std::optional<int> cpusFromCpuMax(const std::string& text);

// The same from cgroup v1's cpu.cfs_quota_us and cpu.cfs_period_us (a quota of -1: no limit).
std::optional<int> cpusFromCfs(const std::string& quotaText, const std::string& periodText);

// The cgroup v2 path of this process from /proc/self/cgroup's text (its "0::PATH" line),
// or nothing under cgroup v1 alone.
std::optional<std::string> cgroupV2Path(const std::string& procSelfCgroup);

// The CPUs of this process's affinity mask, within the quotas of its cgroup and of the
// cgroups above it; at least 1.
int availableCpus();

}  // namespace vtcli
