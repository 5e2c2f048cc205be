// Mutex, MutexLock and CondVar: std::mutex and std::condition_variable as
// capabilities the compiler can check (base/thread_annotations.h). A member
// declared GUARDED_BY(mu_) of a Mutex mu_ may be touched only inside a
// MutexLock on mu_ or in a function marked REQUIRES(mu_); clang's
// -Wthread-safety reports anything else.
//
// Each type is a plain standard object and nothing more: every member is
// inline, nothing is virtual, there is no extra state, so a build compiles
// them down to the standard calls. None is copyable or movable. The usual
// rules hold: a Mutex is not recursive, is unlocked by the thread that
// locked it, and outlives every lock of it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "base/thread_annotations.h"

namespace morv::base {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() ACQUIRE() { mu_.lock(); }
  void Unlock() RELEASE() { mu_.unlock(); }
  // Tells the analysis the calling thread holds the lock where it cannot see
  // it, such as in a lambda run under the lock. Checks nothing at run time.
  void AssertHeld() const ASSERT_CAPABILITY(this) {}

 private:
  friend class CondVar;
  std::mutex mu_;
};

// Holds a Mutex from construction to the end of the scope.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex* mu) ACQUIRE(mu) : mu_(mu) { mu_->Lock(); }
  ~MutexLock() RELEASE() { mu_->Unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex* const mu_;
};

// A condition variable waited on with a Mutex held, which each wait takes
// as an argument so that the analysis checks it is held. A wait releases the
// mutex while it sleeps and holds it again when it returns, also on a
// spurious wake-up: callers wait in a loop on their condition.
class CondVar {
 public:
  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  void Wait(Mutex* mu) REQUIRES(mu) {
    std::unique_lock<std::mutex> lock(mu->mu_, std::adopt_lock);
    cv_.wait(lock);
    lock.release();  // still held, and still the caller's
  }
  // False when the wait ended at the deadline rather than on a signal.
  bool WaitUntil(Mutex* mu, std::chrono::steady_clock::time_point deadline) REQUIRES(mu) {
    std::unique_lock<std::mutex> lock(mu->mu_, std::adopt_lock);
    const std::cv_status status = cv_.wait_until(lock, deadline);
    lock.release();
    return status == std::cv_status::no_timeout;
  }
  void SignalAll() { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

}  // namespace morv::base
