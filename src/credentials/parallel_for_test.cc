#include "credentials/parallel_for.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace morv::credentials {
namespace {

TEST(ParallelForTest, EveryIndexRunsOnce) {
  struct Case {
    size_t count;
    size_t threads;
  };
  for (const Case c : {Case{0, 4}, Case{1, 4}, Case{kParallelBatch, 4},
                       Case{kParallelBatch * 3 + 1, 4}, Case{5000, 8}, Case{5000, 0}}) {
    std::vector<std::atomic<int>> runs(c.count);
    ParallelFor(c.count, c.threads, [&](size_t i) { runs[i].fetch_add(1); });
    for (size_t i = 0; i < c.count; ++i) {
      ASSERT_EQ(runs[i].load(), 1) << "index " << i << " of " << c.count;
    }
  }
}

TEST(ParallelForTest, WorkIsSharedBetweenThreads) {
  // The first index each thread takes waits (up to 10 s) until a second
  // thread has taken one, so the call cannot end on one thread alone.
  std::mutex mu;
  std::set<std::thread::id> seen;
  ParallelFor(kParallelBatch * 8, 4, [&](size_t) {
    {
      const std::lock_guard lock(mu);
      seen.insert(std::this_thread::get_id());
    }
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < give_up) {
      {
        const std::lock_guard lock(mu);
        if (seen.size() >= 2) return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  EXPECT_GE(seen.size(), 2u);
}

TEST(ParallelForTest, ThreadsForGrowsWithTheWork) {
  EXPECT_EQ(ThreadsFor(0, 8), 1u);
  EXPECT_EQ(ThreadsFor(4 * kParallelBatch - 1, 8), 1u);
  EXPECT_LE(ThreadsFor(1'000'000, 8), 8u);
  EXPECT_LE(ThreadsFor(1'000'000, 8), std::thread::hardware_concurrency());
  EXPECT_EQ(ThreadsFor(1'000'000, 1), 1u);
}

}  // namespace
}  // namespace morv::credentials
