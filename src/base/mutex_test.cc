#include "base/mutex.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace morv {
namespace {

using std::chrono::steady_clock;

// Every wait hands the mutex back to its caller, whether it ended by a
// signal or by its deadline: the MutexLock around it unlocks it once, at the
// end of its scope. A wait that left the mutex unlocked, or locked twice,
// is what ThreadSanitizer reports here.
TEST(CondVarTest, WaitsReturnHoldingTheMutex) {
  Mutex mu;
  CondVar cv;
  bool ready = false;  // under mu
  bool timed_out = false;
  bool signalled = false;

  std::jthread untimed([&] {
    MutexLock lock(&mu);
    while (!ready) cv.Wait(&mu);
  });
  std::jthread timed([&] {
    MutexLock lock(&mu);
    const auto far = steady_clock::now() + std::chrono::minutes(5);
    bool woken = true;
    while (!ready && woken) woken = cv.WaitUntil(&mu, far);
    signalled = woken;
  });
  {
    MutexLock lock(&mu);
    timed_out = !cv.WaitUntil(&mu, steady_clock::now() - std::chrono::seconds(1));
    ready = true;
    cv.SignalAll();
  }
  untimed.join();
  timed.join();

  EXPECT_TRUE(timed_out);
  EXPECT_TRUE(signalled);
}

}  // namespace
}  // namespace morv
