/*
 * Pins the exact text of errno errors, including the lower-cased first letter and the "errno N"
 * fallback, and that an error built from an errno counts as present.
 */
#include "base/oserror.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace morv::base {
namespace {

TEST(OsError, GoTextForm) {
  EXPECT_EQ(OsError("open", "/x", ENOENT).text(), "open /x: no such file or directory");
  EXPECT_EQ(OsError("open", "/etc/shadow", EACCES).text(), "open /etc/shadow: permission denied");
  EXPECT_EQ(ErrnoText(ENOTDIR), "not a directory");
  EXPECT_EQ(ErrnoText(ELOOP), "too many levels of symbolic links");
  EXPECT_EQ(ErrnoText(EADDRINUSE), "address already in use");
  EXPECT_EQ(ErrnoText(99999), "errno 99999");
  EXPECT_FALSE(OsError("open", "/x", ENOENT).ok());
}

}  // namespace
}  // namespace morv::base
