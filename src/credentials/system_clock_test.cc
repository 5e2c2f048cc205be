#include "credentials/system_clock.h"

#include <gtest/gtest.h>

namespace morv {
namespace {

TEST(SystemClock, MonotonicScaleStartsAtTheClocksMaking) {
  const systemClock clock;
  const Duration first = clock.MonotonicNow();
  EXPECT_GE(first, 0);
  EXPECT_LT(first, kMinute);
  EXPECT_GE(clock.MonotonicNow(), first);
  const Instant before = SystemWallNow();
  const Instant wall = clock.WallNow();
  const Instant after = SystemWallNow();
  EXPECT_LE(before, wall);
  EXPECT_LE(wall, after);
}

}  // namespace
}  // namespace morv
