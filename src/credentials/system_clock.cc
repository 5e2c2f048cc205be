#include "credentials/system_clock.h"

#include <time.h>

namespace morv {
namespace {

Duration monotonicReading() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<Duration>(now.tv_sec) * kSecond + now.tv_nsec;
}

}  // namespace

systemClock::systemClock() : started_(monotonicReading()) {}

Instant systemClock::WallNow() const { return SystemWallNow(); }

Duration systemClock::MonotonicNow() const { return monotonicReading() - started_; }

}  // namespace morv
