#include "extproc/decision_metrics.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace morv::extproc {
namespace {

using ::testing::ElementsAre;

uint64_t Requests(const DecisionMetrics::Totals& totals, std::string_view id, Outcome outcome) {
  size_t row = totals.binding_ids.size();
  for (size_t b = 0; b < totals.binding_ids.size(); ++b) {
    if (totals.binding_ids[b] == id) row = b;
  }
  return totals.requests[row][static_cast<size_t>(outcome)];
}

TEST(DecisionMetrics, NewBindingSetKeepsTheCountsOfKeptIdsAndDropsTheOthers) {
  DecisionMetrics metrics({"kept", "gone"});
  metrics.Count("kept", Outcome::kInjected);
  metrics.Count("gone", Outcome::kInjected);
  metrics.Count("added", Outcome::kDestinationRefused);  // not configured yet
  metrics.CountUnknown(Outcome::kInvalidMetadata);
  metrics.ObserveDecision(std::chrono::microseconds(7));

  metrics.SetBindings({"added", "kept"});
  metrics.Count("kept", Outcome::kInjected);
  metrics.Count("gone", Outcome::kDestinationRefused);  // unknown now
  metrics.Count("added", Outcome::kInjected);
  const DecisionMetrics::Totals totals = metrics.Sum();
  EXPECT_THAT(totals.binding_ids, ElementsAre("added", "kept"));
  ASSERT_EQ(totals.requests.size(), 3u);
  EXPECT_EQ(Requests(totals, "kept", Outcome::kInjected), 2u);
  EXPECT_EQ(Requests(totals, "added", Outcome::kInjected), 1u);
  EXPECT_EQ(Requests(totals, "added", Outcome::kDestinationRefused), 0u);
  EXPECT_EQ(Requests(totals, "unknown", Outcome::kDestinationRefused), 2u);
  EXPECT_EQ(Requests(totals, "unknown", Outcome::kInvalidMetadata), 1u);
  EXPECT_EQ(totals.count, 1u);
  EXPECT_EQ(totals.buckets[1], 1u);
}

TEST(DecisionMetrics, NoCountIsLostWhileTheBindingSetChanges) {
  DecisionMetrics metrics({"kept"});
  constexpr int kThreads = 4;
  constexpr uint64_t kCounts = 20000;
  std::atomic<int> running{kThreads};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (uint64_t i = 0; i < kCounts; ++i) {
        metrics.Count("kept", Outcome::kInjected);
        metrics.ObserveDecision(std::chrono::microseconds(1));
      }
      --running;
    });
  }
  for (int turn = 0; running.load() > 0; ++turn) {
    metrics.SetBindings(turn % 2 == 0 ? std::vector<std::string>{"other", "kept"}
                                      : std::vector<std::string>{"kept"});
    metrics.Sum();
  }
  for (std::thread& t : threads) t.join();
  const DecisionMetrics::Totals totals = metrics.Sum();
  EXPECT_EQ(Requests(totals, "kept", Outcome::kInjected), kThreads * kCounts);
  EXPECT_EQ(totals.count, kThreads * kCounts);
}

}  // namespace
}  // namespace morv::extproc
