#include "credentials/inotify_watcher.h"

#include <gmock/gmock.h>
#include <poll.h>

#include <filesystem>

#include "credentials/store_testing.h"

namespace morv {
namespace {

using Item = inotifyWatcher::Item;
using ::testing::Each;
using ::testing::IsEmpty;
using ::testing::Not;

// The items pending after at most a second's wait.
std::vector<Item> Pending(inotifyWatcher& watcher, bool* alive = nullptr) {
  pollfd p{watcher.fd(), POLLIN, 0};
  std::vector<Item> items;
  const bool readable = poll(&p, 1, 1000) == 1;
  const bool ok = !readable || watcher.ReadItems(&items);
  if (alive != nullptr) *alive = ok;
  return items;
}

TEST(InotifyWatcher, ReportsChangesInTheWatchedDirectory) {
  testing::TempDir dir;
  std::shared_ptr<inotifyWatcher> watcher;
  ASSERT_FALSE(inotifyWatcher::Create(&watcher));
  ASSERT_FALSE(watcher->Add(dir.path()));
  testing::WriteFile(dir / "a.json", "x");  // create, modify, attrib, move
  std::vector<Item> items = Pending(*watcher);
  EXPECT_THAT(items, Not(IsEmpty()));
  EXPECT_THAT(items, Each(Item::kEvent));

  // A removed watch reports nothing more, not even its IN_IGNORED.
  watcher->Remove(dir.path());
  EXPECT_THAT(Pending(*watcher), IsEmpty());
  testing::WriteFile(dir / "b.json", "x");
  EXPECT_THAT(Pending(*watcher), IsEmpty());
}

TEST(InotifyWatcher, DeletedDirectoryEndsItsWatchNotTheWatcher) {
  testing::TempDir parent;
  const std::string dir = parent / "watched";
  std::filesystem::create_directory(dir);
  std::shared_ptr<inotifyWatcher> watcher;
  ASSERT_FALSE(inotifyWatcher::Create(&watcher));
  ASSERT_FALSE(watcher->Add(dir));
  std::filesystem::remove(dir);
  bool alive = false;
  EXPECT_THAT(Pending(*watcher, &alive), Not(IsEmpty()));  // IN_DELETE_SELF
  EXPECT_TRUE(alive);
  std::filesystem::create_directory(dir);
  ASSERT_FALSE(watcher->Add(dir));
  testing::WriteFile(dir + "/a.json", "x");
  EXPECT_THAT(Pending(*watcher), Not(IsEmpty()));
}

TEST(InotifyWatcher, CloseEndsTheStreamAndIsIdempotent) {
  testing::TempDir dir;
  std::shared_ptr<inotifyWatcher> watcher;
  ASSERT_FALSE(inotifyWatcher::Create(&watcher));
  ASSERT_FALSE(watcher->Add(dir.path()));
  watcher->Close();
  watcher->Close();
  std::vector<Item> items;
  EXPECT_FALSE(watcher->ReadItems(&items));
  EXPECT_TRUE(watcher->Add(dir.path()));
  EXPECT_TRUE(watcher->Add(dir / "missing"));
}

TEST(InotifyWatcher, AddFailsForAMissingPath) {
  testing::TempDir dir;
  std::shared_ptr<inotifyWatcher> watcher;
  ASSERT_FALSE(inotifyWatcher::Create(&watcher));
  EXPECT_TRUE(watcher->Add(dir / "missing"));
}

}  // namespace
}  // namespace morv
