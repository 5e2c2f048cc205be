/*
 * Works out how many CPUs the process may use, from its scheduler affinity and its cgroup v2 CPU
 * quota. ReadCpuAllowance gathers the inputs: Cgroup2Directories turns two /proc texts into the
 * directories of the group and its ancestors, and ParseCpuMax reads the cpu.max of each.
 * UsableCpus then combines the smallest quota with the affinity count. A missing or malformed file
 * leads to no quota rather than an error, and the result is at least 1.
 */
#include "base/cpu_allowance.h"

#include <sched.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>
#include <vector>

namespace morv::base {
namespace {

// A file that cannot be opened gives an empty string, which the parsers here take as no data.
std::string ReadSmallFile(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The views point into the argument's text, and runs of spaces yield no empty fields.
std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t at = 0;
  while (at < line.size()) {
    const size_t space = std::min(line.find(' ', at), line.size());
    if (space > at) fields.push_back(line.substr(at, space - at));
    at = space + 1;
  }
  return fields;
}

std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const size_t end = std::min(text.find('\n'), text.size());
    lines.push_back(text.substr(0, end));
    // The last line may lack a newline; the clamp keeps remove_prefix within the text.
    text.remove_prefix(std::min(end + 1, text.size()));
  }
  return lines;
}

int AffinityCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return std::max(1, CPU_COUNT(&set));
}

}  // namespace

// "150000 100000" gives 1.5 CPUs and "max 100000" gives 0, meaning no limit; nullopt means
// malformed text.
std::optional<double> ParseCpuMax(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  const std::vector<std::string_view> fields = Fields(text);
  if (fields.size() != 2) return std::nullopt;
  const auto number = [](std::string_view field) -> std::optional<double> {
    // At most 18 plain digits reach stod, so it can neither throw nor read a sign or exponent.
    if (field.empty() || field.size() > 18 ||
        !std::all_of(field.begin(), field.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return std::nullopt;
    }
    return std::stod(std::string(field));
  };
  const std::optional<double> period = number(fields[1]);
  if (!period || *period <= 0) return std::nullopt;
  if (fields[0] == "max") return 0.0;
  const std::optional<double> quota = number(fields[0]);
  if (!quota || *quota <= 0) return std::nullopt;
  return *quota / *period;
}

// With group "/a/b", root "/" and mount "/m", the result is "/m/a/b", "/m/a", "/m": innermost
// first, the mount itself last.
std::vector<std::string> Cgroup2Directories(std::string_view mountinfo, std::string_view cgroup) {
  // The process's v2 entry: "0::/path".
  std::optional<std::string_view> group;
  for (std::string_view line : Lines(cgroup)) {
    if (line.starts_with("0::/")) group = line.substr(3);
  }
  if (!group) return {};
  // The cgroup2 mount: "id parent dev ROOT MOUNT_POINT options ... - cgroup2 ...".
  for (std::string_view line : Lines(mountinfo)) {
    const size_t separator = line.find(" - ");
    if (separator == std::string_view::npos) continue;
    const std::vector<std::string_view> after = Fields(line.substr(separator + 3));
    const std::vector<std::string_view> before = Fields(line.substr(0, separator));
    if (after.empty() || after[0] != "cgroup2" || before.size() < 5) continue;
    // The mount shows the hierarchy from its root down (in a container, its
    // own group): the group's path is taken relative to that root.
    const std::string_view root = before[3];
    std::string_view path = *group;
    if (root != "/") {
      if (!path.starts_with(root)) continue;
      path.remove_prefix(root.size());
    }
    std::vector<std::string> directories;
    const std::string mount(before[4]);
    while (!path.empty() && path != "/") {
      directories.push_back(mount + std::string(path));
      path = path.substr(0, path.rfind('/'));
    }
    directories.push_back(mount);
    return directories;
  }
  return {};
}

int UsableCpus(int affinity_cpus, double quota_cpus) {
  int usable = std::max(1, affinity_cpus);
  if (quota_cpus > 0) {
    // A fraction rounds up, so 8 CPUs with quota 1.5 give 2. Capping before the cast keeps a huge
    // quota within int range.
    usable = std::min(usable, static_cast<int>(std::min(std::ceil(quota_cpus), 1e6)));
  }
  return std::max(1, usable);
}

CpuAllowance ReadCpuAllowance() {
  CpuAllowance allowance;
  allowance.affinity_cpus = AffinityCpus();
  // The tightest quota of the group and its ancestors.
  for (const std::string& directory : Cgroup2Directories(ReadSmallFile("/proc/self/mountinfo"),
                                                         ReadSmallFile("/proc/self/cgroup"))) {
    const std::optional<double> quota = ParseCpuMax(ReadSmallFile(directory + "/cpu.max"));
    // Zero in the allowance means no quota found yet, so the first positive one is taken and later
    // ones only if smaller.
    if (quota && *quota > 0 && (allowance.quota_cpus == 0 || *quota < allowance.quota_cpus)) {
      allowance.quota_cpus = *quota;
    }
  }
  allowance.usable = UsableCpus(allowance.affinity_cpus, allowance.quota_cpus);
  return allowance;
}

}  // namespace morv::base
