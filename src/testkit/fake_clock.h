// FakeClock: a base::Clock that tests set and move by hand, and that can
// hold the next wall-clock read until released (to stop a reload pass at a
// known point). Safe from any thread.
#pragma once

#include <chrono>

#include "base/clock.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "base/time.h"

namespace morv::testkit {

// 2030-01-01T00:00:00Z, the fake clock's starting wall time.
inline constexpr base::Instant kStart{1893456000, 0};

class FakeClock final : public base::Clock {
 public:
  base::Instant WallNow() const override {
    base::MutexLock lock(&mu_);
    if (hold_) {
      hold_ = false;
      held_ = true;
      changed_.SignalAll();
      while (held_) changed_.Wait(&mu_);
    }
    return wall_;
  }
  base::Duration MonotonicNow() const override {
    base::MutexLock lock(&mu_);
    return monotonic_;
  }
  void SetWall(base::Instant wall) {
    base::MutexLock lock(&mu_);
    wall_ = wall;
  }
  void SetMonotonic(base::Duration monotonic) {
    base::MutexLock lock(&mu_);
    monotonic_ = monotonic;
  }
  // Moves both clocks forward together, as time passing does.
  void Advance(base::Duration d) {
    base::MutexLock lock(&mu_);
    wall_ = base::Add(wall_, d);
    monotonic_ += d;
  }

  // The next WallNow call waits inside the clock until Release. A reload
  // pass reads the wall clock for each binding, after reading its file, so
  // this holds the next pass at its first binding.
  void HoldNextWallRead() {
    base::MutexLock lock(&mu_);
    hold_ = true;
  }
  // Waits (at most five seconds) until a WallNow call is held.
  bool WaitHeld() {
    base::MutexLock lock(&mu_);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!held_) {
      if (!changed_.WaitUntil(&mu_, deadline)) break;
    }
    return held_;
  }
  void Release() {
    base::MutexLock lock(&mu_);
    hold_ = held_ = false;
    changed_.SignalAll();
  }

 private:
  mutable base::Mutex mu_;
  mutable base::CondVar changed_;
  mutable bool hold_ GUARDED_BY(mu_) = false;
  mutable bool held_ GUARDED_BY(mu_) = false;
  base::Instant wall_ GUARDED_BY(mu_) = kStart;
  base::Duration monotonic_ GUARDED_BY(mu_) = 0;
};

}  // namespace morv::testkit
