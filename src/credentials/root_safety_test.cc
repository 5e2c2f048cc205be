/*
 * Checks the root and file rules at two levels. RootModeSafe and OwnerTrusted are pure functions,
 * so tables of numbers cover identities the test process does not have. CheckRootSafety and
 * CheckCredentialFile run on descriptors of real temporary files and directories, and their exact
 * error texts are compared; an empty text stands for success.
 */
#include "credentials/root_safety.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/unique_fd.h"
#include "credentials/store_testing.h"

namespace morv::credentials {
namespace {

using testkit::TempDir;

constexpr const char* kUnsafe =
    "credential unavailable: credential root ownership or permissions are unsafe";

// The mask is 022: 0757 keeps the write bit for others and fails, while 0705 keeps none and
// passes. 01777 and 01770 are writable too, but the sticky bit excuses them.
TEST(RootModeSafe, Cases) {
  const struct {
    mode_t mode;
    bool safe;
  } cases[] = {
      {0700, true},  {0755, true},  {0775, false}, {0757, false},
      {0777, false}, {01777, true}, {01770, true}, {0705, true},
  };
  for (const auto& c : cases) EXPECT_EQ(RootModeSafe(c.mode), c.safe) << std::oct << c.mode;
}

// Each trusted row matches through one rule alone, so dropping any of the four rules fails a row.
// The last two rows put the largest 32-bit id in the uid and then the gid, where nothing equals
// it.
TEST(OwnerTrusted, Cases) {
  const struct {
    uint32_t uid, gid, euid, egid;
    std::vector<uint32_t> groups;
    bool trusted;
  } cases[] = {
      {0, 999, 1000, 1000, {}, true},                 // superuser owner
      {1000, 999, 1000, 1001, {}, true},              // owner is the effective user
      {2000, 1001, 1000, 1001, {}, true},             // group is the effective group
      {2000, 1500, 1000, 1001, {1400, 1500}, true},   // group among the supplementary
      {2000, 1600, 1000, 1001, {1400, 1500}, false},  // stranger
      {0xFFFFFFFF, 1600, 1000, 1001, {}, false},      // -1 as uid never matches
      {2000, 0xFFFFFFFF, 1000, 1001, {1500}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(OwnerTrusted(c.uid, c.gid, c.euid, c.egid, c.groups), c.trusted)
        << c.uid << "/" << c.gid;
  }
}

base::UniqueFd OpenDir(const std::string& path) {
  return base::UniqueFd(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

// The test's own user owns the directory, so the owner rule passes and the mode alone decides the
// result.
TEST(CheckRootSafety, ByModeAndOwner) {
  TempDir dir;
  const struct {
    mode_t mode;
    const char* error;  // empty when safe
  } cases[] = {{0700, ""}, {0755, ""}, {01777, ""}, {0775, kUnsafe}, {0777, kUnsafe}};
  for (const auto& c : cases) {
    ASSERT_EQ(chmod(dir.path().c_str(), c.mode), 0);
    const base::UniqueFd root = OpenDir(dir.path());
    const base::Error err = CheckRootSafety(root.get());
    EXPECT_EQ(err.text(), c.error) << std::oct << c.mode;
    if (err) {
      EXPECT_TRUE(err.Is(kErrUnavailable));
    }
  }
}

TEST(CheckRootSafety, StrangerOwnerIsUnsafe) {
  // Giving a directory to another owner normally takes superuser rights, so other users skip this
  // case.
  if (geteuid() != 0) GTEST_SKIP() << "needs to give the directory away";
  TempDir dir;
  // Opened once, before either chown: fstat reports the current owner of the open directory, so
  // the same descriptor shows both changes.
  const base::UniqueFd root = OpenDir(dir.path());
  // An owner and group the process is neither, nor a member of.
  ASSERT_EQ(chown(dir.path().c_str(), 54321, 54321), 0);
  EXPECT_EQ(CheckRootSafety(root.get()).text(), kUnsafe);
  // The same stranger owner with the process's effective group is trusted.
  ASSERT_EQ(chown(dir.path().c_str(), 54321, getegid()), 0);
  EXPECT_FALSE(CheckRootSafety(root.get()));
}

TEST(CheckRootSafety, RegularFileIsUnavailable) {
  TempDir dir;
  testing::WriteFile(dir / "file", "x");
  const base::UniqueFd file(open((dir / "file").c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_EQ(CheckRootSafety(file.get()).text(),
            "credential unavailable: credential root is unavailable");
  // fstat fails on an invalid descriptor, which gives the same error as a wrong file type.
  EXPECT_EQ(CheckRootSafety(-1).text(), "credential unavailable: credential root is unavailable");
}

TEST(CheckCredentialFile, ByTypeAndMode) {
  TempDir dir;
  const struct {
    mode_t mode;
    const char* error;
  } cases[] = {
      {0600, ""},
      {0644, ""},
      {0604, ""},
      {0400, ""},
      {0660, "credential unavailable: credential file is writable by group or others"},
      {0602, "credential unavailable: credential file is writable by group or others"},
      {0622, "credential unavailable: credential file is writable by group or others"},
      {01646, "credential unavailable: credential file is writable by group or others"},
  };
  // In 01646 the write bit for others remains under the mask (0646 & 022 is 002), and the sticky
  // bit does not rescue it as it would for a root.
  for (const auto& c : cases) {
    testing::WriteFile(dir / "f", "x", c.mode);
    const base::UniqueFd file(open((dir / "f").c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_EQ(CheckCredentialFile(file.get()).text(), c.error) << std::oct << c.mode;
  }
  // A directory fails the type test before its mode is looked at, hence the other message.
  const base::UniqueFd directory = OpenDir(dir.path());
  EXPECT_EQ(CheckCredentialFile(directory.get()).text(),
            "credential unavailable: credential file is unavailable");
}

}  // namespace
}  // namespace morv::credentials
