/*
 * Checks SystemClock against the real host clocks, so it compares ranges and order, not exact
 * values.
 */
#include "credentials/system_clock.h"

#include <gtest/gtest.h>

namespace morv::credentials {
namespace {

TEST(SystemClock, MonotonicScaleStartsAtTheClocksMaking) {
  const SystemClock clock;
  const base::Duration first = clock.MonotonicNow();
  EXPECT_GE(first, 0);
  EXPECT_LT(first, base::kMinute);
  EXPECT_GE(clock.MonotonicNow(), first);
  // Direct readings on both sides bracket WallNow; this needs a wall clock that is not set back
  // meanwhile.
  const base::Instant before = base::SystemWallNow();
  const base::Instant wall = clock.WallNow();
  const base::Instant after = base::SystemWallNow();
  EXPECT_LE(before, wall);
  EXPECT_LE(wall, after);
}

}  // namespace
}  // namespace morv::credentials
