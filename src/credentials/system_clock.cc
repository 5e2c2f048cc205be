/*
 * Reads the host's monotonic clock as nanoseconds counted from the clock's construction, and
 * passes wall time through from base.
 */
#include "credentials/system_clock.h"

#include <time.h>

namespace morv::credentials {
namespace {

base::Duration MonotonicReading() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  // 2 s and 5 ns give 2000000005.
  return static_cast<base::Duration>(now.tv_sec) * base::kSecond + now.tv_nsec;
}

}  // namespace

SystemClock::SystemClock() : started_(MonotonicReading()) {}

base::Instant SystemClock::WallNow() const { return base::SystemWallNow(); }

base::Duration SystemClock::MonotonicNow() const { return MonotonicReading() - started_; }

}  // namespace morv::credentials
