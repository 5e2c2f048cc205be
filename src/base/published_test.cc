#include "base/published.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace morv::base {
namespace {

// A version that tells when it is read after it was freed: its two halves
// always agree while it lives, and it scrambles them as it goes.
struct Version {
  explicit Version(uint64_t n) : a(n), b(n) {}
  ~Version() {
    a.store(1, std::memory_order_relaxed);
    b.store(2, std::memory_order_relaxed);
  }
  std::atomic<uint64_t> a, b;
};

TEST(Published, ReadersSeeWholeLiveVersionsWhileTheWriterReplacesThem) {
  Published<Version> value(std::make_unique<Version>(10));
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 6; ++t) {
    readers.emplace_back([&] {
      uint64_t last = 0;
      while (!done.load()) {
        const auto reading = value.Read();
        const uint64_t a = reading->a.load(std::memory_order_relaxed);
        std::this_thread::yield();  // hold it across a writer's swap
        if (a != reading->b.load(std::memory_order_relaxed) || a < last) ++torn;
        last = a;
      }
    });
  }
  for (uint64_t n = 11; n < 2000; ++n) {
    std::unique_ptr<const Version> previous = value.Publish(std::make_unique<Version>(n));
    EXPECT_EQ(previous->a.load(), n - 1);
  }
  done = true;
  for (std::thread& r : readers) r.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(value.Latest().a.load(), 1999u);
}

TEST(Published, PublishReturnsOnlyOnceTheLastReaderOfThePreviousVersionLetGo) {
  Published<Version> value(std::make_unique<Version>(1));
  std::atomic<bool> holding{false}, swapped{false}, released{false};
  std::thread holder([&] {
    const auto outer = value.Read();
    holding = true;
    while (!swapped.load()) std::this_thread::yield();
    // A nested read on the same thread keeps the outer version, although
    // the writer has swapped in the next one.
    EXPECT_EQ(value.Read()->a.load(), 1u);
    released = true;
  });
  // A reader of its own sees the swap while the holder still holds.
  std::thread watcher([&] {
    while (!holding.load()) std::this_thread::yield();
    while (value.Read()->a.load() != 2) std::this_thread::yield();
    swapped = true;
  });
  while (!holding.load()) std::this_thread::yield();
  std::unique_ptr<const Version> previous = value.Publish(std::make_unique<Version>(2));
  EXPECT_TRUE(released.load());
  EXPECT_EQ(previous->a.load(), 1u);
  holder.join();
  watcher.join();
  EXPECT_EQ(value.Read()->a.load(), 2u);
}

TEST(Published, EachOfSeveralValuesKeepsItsOwnReaders) {
  // More values than a thread caches slots for, read in turn.
  std::vector<std::unique_ptr<Published<Version>>> values;
  for (uint64_t n = 0; n < 9; ++n) {
    values.push_back(std::make_unique<Published<Version>>(std::make_unique<Version>(n)));
  }
  for (int round = 0; round < 3; ++round) {
    for (uint64_t n = 0; n < values.size(); ++n) {
      const auto reading = values[n]->Read();
      EXPECT_EQ(reading->a.load(), n + 10 * static_cast<uint64_t>(round));
    }
    for (uint64_t n = 0; n < values.size(); ++n) {
      values[n]->Publish(std::make_unique<Version>(n + 10 * static_cast<uint64_t>(round + 1)));
    }
  }
}

}  // namespace
}  // namespace morv::base
