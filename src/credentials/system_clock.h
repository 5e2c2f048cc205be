// systemClock: the store's clock on the host's clocks. WallNow is the system
// wall clock; MonotonicNow is CLOCK_MONOTONIC time elapsed since the clock
// was made, so the store's monotonic scale starts near zero when the store
// is loaded. Immutable after construction; thread-safe.
#pragma once

#include "base/clock.h"

namespace morv {

class systemClock final : public Clock {
 public:
  systemClock();
  Instant WallNow() const override;
  Duration MonotonicNow() const override;

 private:
  Duration started_;  // CLOCK_MONOTONIC reading at construction
};

}  // namespace morv
