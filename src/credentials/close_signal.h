// CloseSignal: a one-shot signal that stays fired. Fire wakes every attached
// eventfd (by writing to it) and makes every later Attach refuse, so a loop
// that attaches before it waits can never miss the signal. Nudge wakes the
// attached loops without firing (a loop then drains its eventfd and tests
// whether it has been closed). Thread-safe.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "base/mutex.h"

namespace morv::credentials {

class CloseSignal {
 public:
  // False when the signal has already fired; the descriptor is then not
  // attached.
  bool Attach(int event_fd) {
    base::MutexLock lock(&mu_);
    if (fired_) return false;
    fds_.push_back(event_fd);
    return true;
  }
  // Must be called before the attached descriptor is closed.
  void Detach(int event_fd) {
    base::MutexLock lock(&mu_);
    fds_.erase(std::remove(fds_.begin(), fds_.end(), event_fd), fds_.end());
  }
  void Fire() {
    base::MutexLock lock(&mu_);
    fired_ = true;
    WakeAll();
  }
  void Nudge() {
    base::MutexLock lock(&mu_);
    WakeAll();
  }

 private:
  void WakeAll() REQUIRES(mu_) {
    for (int fd : fds_) {
      const uint64_t one = 1;
      // A full eventfd counter is already readable; nothing is lost.
      [[maybe_unused]] ssize_t n = write(fd, &one, sizeof one);
    }
  }

  base::Mutex mu_;
  bool fired_ GUARDED_BY(mu_) = false;
  std::vector<int> fds_ GUARDED_BY(mu_);
};

}  // namespace morv::credentials
