#include "base/sharded_counters.h"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace morv::base {
namespace {

TEST(ShardedCounters, SumsEveryThreadsAddsWhileReadersSum) {
  constexpr int kThreads = 8;
  constexpr uint64_t kAdds = 20000;
  ShardedCounters counters(11);  // not a whole number of lines
  std::atomic<bool> done{false};
  // A reader summing throughout sees every slot only grow.
  std::thread reader([&] {
    std::vector<uint64_t> last(counters.slots(), 0);
    while (!done.load()) {
      const std::vector<uint64_t> now = counters.Sum();
      for (size_t i = 0; i < now.size(); ++i) EXPECT_GE(now[i], last[i]);
      last = now;
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&counters, t] {
      for (uint64_t i = 0; i < kAdds; ++i) {
        counters.Add(0);
        counters.Add(10, 2);
        counters.Local().Add(static_cast<size_t>(t) + 1);
      }
    });
  }
  for (std::thread& w : writers) w.join();
  done = true;
  reader.join();
  // The writers have ended: their shards still count.
  const std::vector<uint64_t> sum = counters.Sum();
  EXPECT_EQ(sum[0], kThreads * kAdds);
  EXPECT_EQ(sum[10], 2 * kThreads * kAdds);
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(sum[t + 1], kAdds) << t;
  EXPECT_EQ(sum[9], 0u);
}

TEST(ShardedCounters, SetsUsedInTurnOnOneThreadKeepTheirOwnCounts) {
  ShardedCounters a(1), b(1);
  for (int i = 0; i < 3; ++i) {
    a.Add(0);
    b.Add(0, 10);
  }
  {
    // A set made where another one was keeps none of the other's counts.
    ShardedCounters c(1);
    c.Add(0);
    EXPECT_EQ(c.Sum()[0], 1u);
  }
  ShardedCounters d(1);
  d.Add(0, 5);
  EXPECT_EQ(a.Sum()[0], 3u);
  EXPECT_EQ(b.Sum()[0], 30u);
  EXPECT_EQ(d.Sum()[0], 5u);
}

}  // namespace
}  // namespace morv::base
