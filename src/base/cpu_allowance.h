// CpuAllowance: how many CPUs the process may keep busy at once, which is
// what sizes its serving threads. The CPUs of its affinity mask (taskset,
// a cpuset), limited by the CPU quota of its cgroup v2 group and every
// ancestor (cpu.max: a container's CPU limit), rounded up; at least one.
// Read once at start; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morv::base {

struct CpuAllowance {
  int affinity_cpus = 1;  // CPUs in the affinity mask
  double quota_cpus = 0;  // CPUs' worth of the tightest quota; 0 when none
  int usable = 1;         // min(affinity, quota rounded up), at least 1
};

CpuAllowance ReadCpuAllowance();

// The parts, for tests.

// CPUs' worth of a cpu.max text: "50000 100000" is 0.5, "max 100000" is no
// quota (0); nullopt when the text is not that format.
std::optional<double> ParseCpuMax(std::string_view text);
// The directories of this process's group in the cgroup v2 hierarchy and of
// its ancestors up to the hierarchy's mount point, innermost first, from
// /proc/self/mountinfo and /proc/self/cgroup texts; empty when there is no
// cgroup2 mount or no v2 entry ("0::/path").
std::vector<std::string> Cgroup2Directories(std::string_view mountinfo, std::string_view cgroup);
// Usable CPUs from the two limits.
int UsableCpus(int affinity_cpus, double quota_cpus);

}  // namespace morv::base
