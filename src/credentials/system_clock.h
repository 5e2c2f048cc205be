// SystemClock: the store's clock on the host's clocks. WallNow is the system
// wall clock; MonotonicNow is CLOCK_MONOTONIC time elapsed since the clock
// was made, so the store's monotonic scale starts near zero when the store
// is loaded. Immutable after construction; thread-safe.
#pragma once

#include "base/clock.h"

namespace morv::credentials {

class SystemClock final : public base::Clock {
 public:
  SystemClock();
  base::Instant WallNow() const override;
  base::Duration MonotonicNow() const override;

 private:
  base::Duration started_;  // CLOCK_MONOTONIC reading at construction
};

}  // namespace morv::credentials
