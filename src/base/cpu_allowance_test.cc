/*
 * Checks the parsing of quota texts, the group directories and the final CPU count on literal
 * inputs, so those cases do not depend on the host. One call at the end reads the real machine,
 * and only bounds are asserted there, because affinity and quota differ between hosts.
 */
#include "base/cpu_allowance.h"

#include <gtest/gtest.h>

namespace morv::base {
namespace {

TEST(CpuAllowance, CpuMaxTexts) {
  struct Case {
    const char* text;
    std::optional<double> want;
  };
  // Only "max" yields 0.0, meaning no quota. A zero quota or zero period is a malformed text and
  // gives nullopt, as does a missing or extra field; the trailing newline is optional.
  const Case cases[] = {
      {"max 100000\n", 0.0},      {"50000 100000\n", 0.5},    {"250000 100000", 2.5},
      {"100000 100000\n", 1.0},   {"", std::nullopt},         {"max", std::nullopt},
      {"0 100000", std::nullopt}, {"50000 0", std::nullopt},  {"-5 100000", std::nullopt},
      {"1 2 3", std::nullopt},    {"x 100000", std::nullopt},
  };
  // Exact comparison is fine here: 0.5, 1.0 and 2.5 have exact double values.
  for (const Case& c : cases) EXPECT_EQ(ParseCpuMax(c.text), c.want) << c.text;
}

TEST(CpuAllowance, GroupDirectoriesFromMountinfoAndCgroup) {
  const std::string host_mounts =
      "25 1 0:23 / /sys/fs/cgroup rw,nosuid shared:9 - cgroup2 cgroup2 rw,nsdelegate\n"
      "26 25 0:24 / /proc rw - proc proc rw\n";
  EXPECT_EQ(Cgroup2Directories(host_mounts, "0::/system.slice/morv.service\n"),
            (std::vector<std::string>{"/sys/fs/cgroup/system.slice/morv.service",
                                      "/sys/fs/cgroup/system.slice", "/sys/fs/cgroup"}));
  // A container's namespace: its own group is the mount's root.
  EXPECT_EQ(Cgroup2Directories(host_mounts, "0::/\n"),
            (std::vector<std::string>{"/sys/fs/cgroup"}));
  // A hybrid host: cgroup v1 controllers beside a v2 mount.
  EXPECT_EQ(
      Cgroup2Directories("30 25 0:27 / /sys/fs/cgroup/unified rw - cgroup2 cgroup2 rw\n",
                         "4:memory:/x\n1:cpu:/\n0::/user.slice\n"),
      (std::vector<std::string>{"/sys/fs/cgroup/unified/user.slice", "/sys/fs/cgroup/unified"}));
  // A mount of a subtree: the path is taken relative to its root.
  EXPECT_EQ(Cgroup2Directories("40 1 0:30 /kubepods/pod1 /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n",
                               "0::/kubepods/pod1/c1\n"),
            (std::vector<std::string>{"/sys/fs/cgroup/c1", "/sys/fs/cgroup"}));
  EXPECT_TRUE(Cgroup2Directories("26 25 0:24 / /proc rw - proc proc rw\n", "0::/\n").empty());
  EXPECT_TRUE(Cgroup2Directories(host_mounts, "1:cpu:/\n").empty());
}

TEST(CpuAllowance, UsableIsTheQuotaRoundedUpWithinTheAffinity) {
  // 0.5 rounds up to 1 and 2.1 to 3, a quota of 8 is cut to the 2 affinity CPUs, 0 sets no limit,
  // and the floor of 1 holds even with no affinity CPUs.
  EXPECT_EQ(UsableCpus(64, 0.5), 1);
  EXPECT_EQ(UsableCpus(64, 2.1), 3);
  EXPECT_EQ(UsableCpus(2, 8), 2);
  EXPECT_EQ(UsableCpus(4, 0), 4);
  EXPECT_EQ(UsableCpus(0, 0), 1);
  const CpuAllowance here = ReadCpuAllowance();
  EXPECT_GE(here.usable, 1);
  EXPECT_LE(here.usable, here.affinity_cpus);
}

}  // namespace
}  // namespace morv::base
