// Changes whose events the processor never sees (the kernel's queue was
// full) are found by the full pass that follows the overflow, even those
// that keep a file's size and times: a pass that skips unchanged files must
// still tell them apart.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include "processor_fixture.h"

namespace morv::e2e {
namespace {

using namespace std::chrono_literals;

int QueueLimit() {
  std::ifstream limits("/proc/sys/fs/inotify/max_queued_events");
  int limit = 0;
  limits >> limit;
  return limit;
}

// The file's access and modification times, for utimensat.
struct FileTimes {
  timespec times[2];
  explicit FileTimes(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0);
    times[0] = st.st_atim;
    times[1] = st.st_mtim;
  }
  void ApplyTo(const std::string& path) const {
    EXPECT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }
};

class UnnoticedChangeTest : public ProcessorFixture {
 protected:
  // Stops the processor, fills the kernel's event queue, makes the change
  // (its events are lost) and lets the processor go on.
  void ChangeUnseen(Child& child, const std::function<void()>& change) {
    child.Signal(SIGSTOP);
    ASSERT_TRUE(WaitForState(child.pid(), 'T'));
    const std::string a = root_ + "/flood-a", b = root_ + "/flood-b";
    WriteFile(a, "x");
    WriteFile(b, "x");
    // Alternating names, so that the kernel cannot merge neighbouring events.
    for (int i = 0; i <= QueueLimit(); ++i) chmod(i % 2 ? a.c_str() : b.c_str(), 0600);
    change();
    child.Signal(SIGCONT);
  }
};

TEST_F(UnnoticedChangeTest, FullPassReadsChangesThatKeepSizeAndTimes) {
  const int limit = QueueLimit();
  if (limit <= 0 || limit > (1 << 20)) GTEST_SKIP() << "max_queued_events " << limit;
  // Same length as the first envelope "alpha-1" at version 1.
  const std::string second = EnvelopeJson(2, "alpha-2");
  ASSERT_EQ(second.size(), EnvelopeJson(1, "alpha-1").size());
  struct Case {
    const char* what;
    std::function<void(const std::string& file)> change;
    std::string answer;
  };
  const Case cases[] = {
      {"same-size rewrite in place, times put back",
       [&](const std::string& file) {
         const FileTimes times(file);
         std::ofstream(file, std::ios::binary | std::ios::in | std::ios::out) << second;
         times.ApplyTo(file);
       },
       "Bearer alpha-2"},
      {"same-size file renamed over it with its times",
       [&](const std::string& file) {
         const FileTimes times(file);
         const std::string tmp = root_ + "/.alpha.tmp";
         WriteFile(tmp, second);
         times.ApplyTo(tmp);
         std::filesystem::rename(tmp, file);
       },
       "Bearer alpha-2"},
      {"mode alone", [](const std::string& file) { chmod(file.c_str(), 0660); }, "HTTP 503"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Configure({"alpha"});
    // Old enough for the first read to vouch for the file afterwards.
    std::this_thread::sleep_for(2100ms);
    auto child = Start();
    ASSERT_EQ(Ask("alpha"), "Bearer alpha-1");
    // A full pass that finds the file unchanged and keeps the first read.
    ChangeUnseen(*child, [] {});
    ASSERT_TRUE(child->WaitForStderr(R"("msg":"credential_watcher","outcome":"overflow")", 10s));
    ChangeUnseen(*child, [&] { c.change(File("alpha")); });
    // Well before the reconcile pass, ten seconds away.
    EXPECT_EQ(WaitFor("alpha", c.answer, 5s), c.answer) << child->Stderr();
    Stop(*child);
  }
}

// A credential root replaced by another directory whose file has the same
// name, size and times: the new root's file is read.
TEST_F(UnnoticedChangeTest, SwappedRootIsReadEvenWhenItsFilesLookTheSame) {
  Configure({"alpha"});
  std::this_thread::sleep_for(2100ms);
  auto child = Start();
  ASSERT_EQ(Ask("alpha"), "Bearer alpha-1");
  const std::string fresh = dir_ / "creds.new";
  std::filesystem::create_directory(fresh);
  std::filesystem::permissions(fresh, std::filesystem::perms(0700));
  WriteFile(fresh + "/alpha.json", EnvelopeJson(2, "alpha-2"));
  FileTimes(File("alpha")).ApplyTo(fresh + "/alpha.json");
  std::filesystem::rename(root_, dir_ / "creds.old");
  std::filesystem::rename(fresh, root_);
  EXPECT_EQ(WaitFor("alpha", "Bearer alpha-2", 15s), "Bearer alpha-2") << child->Stderr();
  Stop(*child);
}

}  // namespace
}  // namespace morv::e2e
