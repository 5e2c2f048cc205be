#include "base/mutex.h"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace morv::base {
namespace {

using std::chrono::steady_clock;

// Every wait hands the mutex back to its caller, whether it ended by a
// signal or by its deadline: the MutexLock around it unlocks it once, at the
// end of its scope. A wait that left the mutex unlocked, or locked twice,
// is what ThreadSanitizer reports here.
TEST(CondVarTest, WaitsReturnHoldingTheMutex) {
  Mutex mu;
  CondVar changed;
  // All under mu.
  int waiting = 0;
  bool ready = false;
  bool timed_out = false;
  bool signalled = false;

  // Each waiter counts itself in and starts waiting without letting go of
  // mu in between, so once the count is 2 both are inside a wait.
  std::jthread untimed([&] {
    MutexLock lock(&mu);
    ++waiting;
    changed.SignalAll();
    while (!ready) changed.Wait(&mu);
  });
  std::jthread timed([&] {
    MutexLock lock(&mu);
    ++waiting;
    changed.SignalAll();
    const auto far = steady_clock::now() + std::chrono::minutes(5);
    bool woken = true;
    while (!ready && woken) woken = changed.WaitUntil(&mu, far);
    signalled = woken;
  });
  {
    MutexLock lock(&mu);
    timed_out = !changed.WaitUntil(&mu, steady_clock::now() - std::chrono::seconds(1));
    while (waiting < 2) changed.Wait(&mu);
    ready = true;
    changed.SignalAll();
  }
  untimed.join();
  timed.join();

  EXPECT_TRUE(timed_out);
  EXPECT_TRUE(signalled);
}

}  // namespace
}  // namespace morv::base
