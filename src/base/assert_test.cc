#include "base/assert.h"

#include <gtest/gtest.h>

namespace morv::base {
namespace {

#ifdef MORV_ASSERTS
TEST(AssertTest, FailedCheckNamesItsConditionAndAborts) {
  const int open = 2;
  MORV_ASSERT(open == 2);
  EXPECT_DEATH(MORV_ASSERT(open == 3), "assert_test.cc:[0-9]+: assertion failed: open == 3");
}
#else
TEST(AssertTest, ConditionIsNotEvaluatedWhenChecksAreOff) {
  int evaluated = 0;
  MORV_ASSERT(++evaluated == 5);
  EXPECT_EQ(evaluated, 0);
}
#endif

}  // namespace
}  // namespace morv::base
