#include "credentials/inotify_watcher.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>

#include "credentials/store_testing.h"

namespace morv::credentials {
namespace {

using Pending = InotifyWatcher::Pending;

// What is pending after at most a second's wait.
Pending Waiting(InotifyWatcher& watcher, bool* alive = nullptr) {
  pollfd p{watcher.fd(), POLLIN, 0};
  Pending pending;
  const bool readable = poll(&p, 1, 1000) == 1;
  const bool ok = !readable || watcher.ReadPending(&pending);
  if (alive != nullptr) *alive = ok;
  return pending;
}

bool Readable(const InotifyWatcher& watcher) {
  pollfd p{watcher.fd(), POLLIN, 0};
  return poll(&p, 1, 0) == 1;
}

int MaxQueuedEvents() {
  std::ifstream in("/proc/sys/fs/inotify/max_queued_events");
  int limit = 0;
  in >> limit;
  return limit;
}

TEST(InotifyWatcher, ReportsChangesInTheWatchedDirectory) {
  testkit::TempDir dir;
  std::shared_ptr<InotifyWatcher> watcher;
  ASSERT_FALSE(InotifyWatcher::Create(&watcher));
  ASSERT_FALSE(watcher->Add(dir.path()));
  testing::WriteFile(dir / "a.json", "x");  // create, modify, attrib, move
  const Pending pending = Waiting(*watcher);
  EXPECT_GT(pending.events, 0u);
  EXPECT_EQ(pending.overflows, 0u);

  // A removed watch reports nothing more, not even its IN_IGNORED.
  watcher->Remove(dir.path());
  EXPECT_EQ(Waiting(*watcher).events, 0u);
  testing::WriteFile(dir / "b.json", "x");
  EXPECT_EQ(Waiting(*watcher).events, 0u);
}

TEST(InotifyWatcher, DeletedDirectoryEndsItsWatchNotTheWatcher) {
  testkit::TempDir parent;
  const std::string dir = parent / "watched";
  std::filesystem::create_directory(dir);
  std::shared_ptr<InotifyWatcher> watcher;
  ASSERT_FALSE(InotifyWatcher::Create(&watcher));
  ASSERT_FALSE(watcher->Add(dir));
  std::filesystem::remove(dir);
  bool alive = false;
  EXPECT_GT(Waiting(*watcher, &alive).events, 0u);  // IN_DELETE_SELF
  EXPECT_TRUE(alive);
  std::filesystem::create_directory(dir);
  ASSERT_FALSE(watcher->Add(dir));
  testing::WriteFile(dir + "/a.json", "x");
  EXPECT_GT(Waiting(*watcher).events, 0u);
}

TEST(InotifyWatcher, NamedWatcherCountsOnlyItsNames) {
  testkit::TempDir dir;
  std::shared_ptr<InotifyWatcher> watcher;
  ASSERT_FALSE(
      InotifyWatcher::Create(&watcher, InotifyWatcher::kWatchMask, {"config.json", "..data"}));
  ASSERT_FALSE(watcher->Add(dir.path()));
  testing::WriteFile(dir / "other.json", "x");  // its temporary name too
  std::filesystem::create_directory(dir / "..2024_01");
  EXPECT_EQ(Waiting(*watcher).events, 0u);
  testing::WriteFile(dir / "config.json", "x");  // renamed onto the name
  EXPECT_EQ(Waiting(*watcher).events, 1u);
  // The swap of a Kubernetes volume: a new link renamed onto ..data.
  ASSERT_EQ(symlink("..2024_01", (dir / "..data_tmp").c_str()), 0);
  std::filesystem::rename(dir / "..data_tmp", dir / "..data");
  EXPECT_EQ(Waiting(*watcher).events, 1u);
}

// One read takes the whole queue, however many buffers it fills, and the
// overflow that ends a full queue.
TEST(InotifyWatcher, ReadsEverythingQueuedAndReportsAnOverflow) {
  const int limit = MaxQueuedEvents();
  if (limit <= 0 || limit > (1 << 20)) GTEST_SKIP() << "max_queued_events " << limit;
  testkit::TempDir dir;
  const std::string a = dir / "a", b = dir / "b";
  testing::WriteFile(a, "x");
  testing::WriteFile(b, "x");
  std::shared_ptr<InotifyWatcher> watcher;
  ASSERT_FALSE(InotifyWatcher::Create(&watcher));
  ASSERT_FALSE(watcher->Add(dir.path()));

  // Alternating names, so that the kernel cannot merge neighbouring events.
  const auto touch = [&](int times) {
    for (int i = 0; i < times; ++i) chmod(i % 2 ? a.c_str() : b.c_str(), 0600);
  };
  touch(2000);  // more than one read buffer holds
  Pending pending;
  ASSERT_TRUE(watcher->ReadPending(&pending));
  EXPECT_EQ(pending.events, 2000u);
  EXPECT_EQ(pending.overflows, 0u);
  EXPECT_FALSE(Readable(*watcher));

  touch(limit + 10);
  pending = {};
  ASSERT_TRUE(watcher->ReadPending(&pending));
  EXPECT_EQ(pending.events, static_cast<size_t>(limit));
  EXPECT_EQ(pending.overflows, 1u);
  EXPECT_FALSE(Readable(*watcher));
}

TEST(InotifyWatcher, CloseEndsTheStreamAndIsIdempotent) {
  testkit::TempDir dir;
  std::shared_ptr<InotifyWatcher> watcher;
  ASSERT_FALSE(InotifyWatcher::Create(&watcher));
  ASSERT_FALSE(watcher->Add(dir.path()));
  watcher->Close();
  watcher->Close();
  Pending pending;
  EXPECT_FALSE(watcher->ReadPending(&pending));
  EXPECT_TRUE(watcher->Add(dir.path()));
  EXPECT_TRUE(watcher->Add(dir / "missing"));
}

TEST(InotifyWatcher, AddFailsForAMissingPath) {
  testkit::TempDir dir;
  std::shared_ptr<InotifyWatcher> watcher;
  ASSERT_FALSE(InotifyWatcher::Create(&watcher));
  EXPECT_TRUE(watcher->Add(dir / "missing"));
}

}  // namespace
}  // namespace morv::credentials
