// The credential store's only time source.
#pragma once

#include "base/time.h"

namespace morv::base {

class Clock {
 public:
  virtual ~Clock() = default;
  // The current wall-clock instant.
  virtual Instant WallNow() const = 0;
  // Nanoseconds on a clock that never goes back, from a fixed origin.
  // A negative reading means a broken clock.
  virtual Duration MonotonicNow() const = 0;
};

}  // namespace morv::base
