#include "transport/timer.h"

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "transport/intrusive_list.h"

namespace morv::transport {
namespace {

using std::chrono::milliseconds;

// Runs the queue until nothing is pending, waiting for each entry to come due.
void RunAll(TimerQueue& queue) {
  for (int timeout; (timeout = queue.NextTimeoutMs()) >= 0;) {
    if (timeout > 0) std::this_thread::sleep_for(milliseconds(timeout));
    queue.RunDue();
  }
}

// What an owner may do with its timer, and what then runs.
TEST(TimerTest, OwnershipDecidesWhatRuns) {
  TimerQueue queue;
  std::vector<int> ran;
  Timer fires, cancelled, rearmed;
  fires.Start(queue, milliseconds(0), [&] { ran.push_back(1); });
  cancelled.Start(queue, milliseconds(0), [&] { ran.push_back(2); });
  cancelled.Cancel();
  rearmed.Start(queue, milliseconds(0), [&] { ran.push_back(3); });
  rearmed.Start(queue, milliseconds(1), [&] { ran.push_back(4); });  // replaces 3
  {
    Timer destroyed;
    destroyed.Start(queue, milliseconds(0), [&] { ran.push_back(5); });
  }
  EXPECT_TRUE(fires.armed());
  RunAll(queue);
  EXPECT_EQ(ran, (std::vector<int>{1, 4}));
  EXPECT_FALSE(fires.armed());
  EXPECT_FALSE(rearmed.armed());
}

// A callback may re-arm its own timer, or destroy the object that owns it.
TEST(TimerTest, CallbackMayRearmOrDestroyItsOwner) {
  TimerQueue queue;
  int runs = 0;
  Timer again;
  again.Start(queue, milliseconds(0), [&] {
    if (++runs < 3) again.Start(queue, milliseconds(0), [&] { ++runs; });
  });
  auto owned = std::make_unique<Timer>();
  owned->Start(queue, milliseconds(0), [&] { owned.reset(); });
  RunAll(queue);
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(owned, nullptr);
}

struct Item {
  explicit Item(int v) : value(v) {}
  int value;
  ListLink<Item> link;
};

TEST(IntrusiveListTest, RemovesFromAnyPlaceAndKeepsOrder) {
  Item a(1), b(2), c(3);
  IntrusiveList<Item, &Item::link> list;
  list.PushBack(a);
  list.PushBack(b);
  list.PushBack(c);
  list.Remove(b);
  list.Remove(b);  // not in the list: no effect
  std::vector<int> seen;
  for (Item* i = list.front(); i != nullptr; i = list.next(*i)) seen.push_back(i->value);
  EXPECT_EQ(seen, (std::vector<int>{1, 3}));
  EXPECT_EQ(list.PopFront(), &a);
  EXPECT_EQ(list.PopFront(), &c);
  EXPECT_TRUE(list.empty());
  EXPECT_FALSE(list.contains(a));
}

}  // namespace
}  // namespace morv::transport
