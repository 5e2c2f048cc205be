// The watcher loop on real inotify, cancellation and close.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>
#include <vector>

#include <gmock/gmock.h>

#include "credentials/store_fixture.h"

namespace morv::credentials::testing {
namespace {

using ::testing::Contains;
using ::testing::Not;

constexpr const char* kUnavailable = "credential unavailable: credential is unavailable";

// Waits until the condition holds, for at most five seconds.
bool Eventually(const std::function<bool()>& condition) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

int OpenDescriptors() {
  int count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++count;
  }
  return count;
}

// The inode numbers of the directories the process's inotify descriptors
// watch, from /proc/self/fdinfo ("inotify wd:1 ino:<hex> ...").
std::vector<ino_t> WatchedInodes() {
  std::vector<ino_t> inodes;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    if (std::filesystem::read_symlink(entry.path(), error) != "anon_inode:inotify") continue;
    std::ifstream info("/proc/self/fdinfo/" + entry.path().filename().string());
    for (std::string line; std::getline(info, line);) {
      const size_t at = line.find(" ino:");
      if (!line.starts_with("inotify wd:") || at == std::string::npos) continue;
      inodes.push_back(std::stoull(line.substr(at + 5), nullptr, 16));
    }
  }
  return inodes;
}

ino_t InodeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

class RunTest : public StoreFixture {
 protected:
  void TearDown() override {
    runner_ = {};  // cancel and join before the store goes
    StoreFixture::TearDown();
  }
  // Starts Run and waits until its first pass is done and its watch is in
  // place (or its absence logged): a change made before then is seen only by
  // the reconcile pass.
  void Start() {
    runner_ = std::jthread([this](std::stop_token stop) { run_result_ = store_->Run(stop); });
    ASSERT_TRUE(Eventually([&] {
      if (!store_->Ready()) return false;
      if (!WatchedInodes().empty()) return true;
      const std::vector<std::string> events = log_.Events();
      return std::any_of(events.begin(), events.end(), [](const std::string& event) {
        return event.find(R"("msg":"credential_watcher")") != std::string::npos;
      });
    }));
  }
  static StoreOptions NoTicks() { return StoreOptions{24 * base::kHour}; }
  // Passes since the store was made: each logs one credential_reload line
  // per binding.
  size_t PassesOver(const std::string& id) const {
    const std::string line = R"("msg":"credential_reload","binding_id":")" + id + R"(")";
    const std::vector<std::string> events = log_.Events();
    return std::count_if(events.begin(), events.end(), [&](const std::string& event) {
      return event.find(line) != std::string::npos;
    });
  }
  bool Logged(const std::string& event) const {
    const std::vector<std::string> events = log_.Events();
    return std::find(events.begin(), events.end(), event) != events.end();
  }

  std::jthread runner_;
  base::Error run_result_ = base::Error::New("Run has not returned");
};

TEST_F(RunTest, EventsReloadWithoutWaitingForTheTicker) {
  Make({BindingFor("a")}, NoTicks());
  Put("a", 1);
  Start();
  EXPECT_EQ(HeaderOf("a"), Served("a", 1));
  Put("a", 2);
  EXPECT_TRUE(Eventually([&] { return HeaderOf("a") == Served("a", 2); }));
  // A change of mode alone is an event too.
  chmod((root_ / "a.json").c_str(), 0660);
  EXPECT_TRUE(Eventually([&] { return HeaderOf("a") == kUnavailable; }));
  // The pass logs its outcome after the entry is published.
  EXPECT_TRUE(Eventually([&] {
    return Logged(
               R"("level":"INFO","msg":"credential_reload","binding_id":"a","kv_version":0,"outcome":"unavailable")") &&
           Logged(R"("level":"WARN","msg":"credential_reload","outcome":"unavailable")");
  }));
}

// An event that names a binding's file reads the bindings on that file
// only, once; a link or a directory changed in the root reads every one.
TEST_F(RunTest, EventsReadTheNamedFilesUnlessALinkOrADirectoryChanged) {
  config::Binding shared = BindingFor("shared");
  shared.file = "a.json";
  shared.identity.service = "shared-service";
  Make({BindingFor("a"), shared, BindingFor("b")}, NoTicks());
  Put("a", 1);
  Put("b", 1);
  Start();
  struct Case {
    const char* what;
    std::function<void()> change;
    size_t a_reads, b_reads;
  };
  const Case cases[] = {
      {"rotation by rename", [&] { Put("a", 2); }, 1, 0},
      {"a file nobody reads", [&] { WriteFile(root_ / "other.json", "x"); }, 0, 0},
      {"a link made", [&] { ASSERT_EQ(symlink("b.json", (root_ / "link").c_str()), 0); }, 1, 1},
      {"a directory made", [&] { std::filesystem::create_directory(root_ / "..2024"); }, 1, 1},
  };
  for (const Case& c : cases) {
    const size_t a = PassesOver("a"), shared_reads = PassesOver("shared"), b = PassesOver("b");
    c.change();
    EXPECT_TRUE(Eventually([&] { return PassesOver("a") - a >= c.a_reads; })) << c.what;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // any further pass
    EXPECT_EQ(PassesOver("a") - a, c.a_reads) << c.what;
    EXPECT_EQ(PassesOver("shared") - shared_reads, c.a_reads) << c.what;
    EXPECT_EQ(PassesOver("b") - b, c.b_reads) << c.what;
  }
  EXPECT_EQ(HeaderOf("a"), Served("a", 2));
}

// A burst of events that arrives while a pass runs is answered by one more
// pass, which reads the last value written.
TEST_F(RunTest, EventsQueuedDuringAPassAreAnsweredByOnePass) {
  Make({BindingFor("a")}, NoTicks());
  Put("a", 1);
  Start();
  const size_t before = PassesOver("a");
  clock_->HoldNextWallRead();
  Put("a", 2);  // starts a pass, held at its first binding
  ASSERT_TRUE(clock_->WaitHeld());
  for (int kv = 3; kv <= 400; ++kv) Put("a", kv);  // five events each
  clock_->Release();
  EXPECT_TRUE(Eventually([&] { return HeaderOf("a") == Served("a", 400); }));
  // Passes end when no new one has been logged for a while; a pass per
  // event would go on for about 2,000.
  size_t passes = PassesOver("a");
  for (int quiet = 0; quiet < 100 && passes - before < 3000;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const size_t now = PassesOver("a");
    quiet = now == passes ? quiet + 1 : 0;
    passes = now;
  }
  // The held pass and one for the burst.
  EXPECT_LE(passes - before, 3u);
}

// Events lost to a full kernel queue are still read: the overflow is logged
// and answered by a pass, without waiting for the reconcile tick.
TEST_F(RunTest, QueueOverflowIsLoggedAndAnsweredByAPass) {
  std::ifstream limits("/proc/sys/fs/inotify/max_queued_events");
  int limit = 0;
  limits >> limit;
  if (limit <= 0 || limit > (1 << 20)) GTEST_SKIP() << "max_queued_events " << limit;
  Make({BindingFor("a"), BindingFor("b")}, NoTicks());
  Put("a", 1);
  Put("b", 1);
  Start();
  const std::string a = root_ / "a.json", b = root_ / "b.json";
  clock_->HoldNextWallRead();
  chmod(a.c_str(), 0600);
  ASSERT_TRUE(clock_->WaitHeld());
  // Alternating names, so that the kernel cannot merge neighbouring events.
  for (int i = 0; i <= limit; ++i) chmod(i % 2 ? a.c_str() : b.c_str(), 0600);
  Put("a", 2);  // its events find the queue full
  clock_->Release();
  EXPECT_TRUE(Eventually([&] { return HeaderOf("a") == Served("a", 2); }));
  EXPECT_TRUE(Logged(
      R"("level":"WARN","msg":"credential_watcher","outcome":"overflow","overflows":1,"overflows_total":1,"full_pass":true)"));
}

TEST_F(RunTest, FirstPassFailureIsLoggedAndTheLoopGoesOn) {
  Make({BindingFor("a")}, NoTicks());
  Start();
  EXPECT_THAT(
      log_.Events(),
      Contains(R"("level":"WARN","msg":"credential_reload","outcome":"initial_unavailable")"));
  Put("a", 1);
  EXPECT_TRUE(Eventually([&] { return HeaderOf("a") == Served("a", 1); }));
}

TEST_F(RunTest, RootSwappedBehindALinkIsFollowedAndWatchedAgain) {
  const std::string link = root_ / "current", first = root_ / "first", second = root_ / "second";
  for (const std::string& dir : {first, second}) {
    std::filesystem::create_directory(dir);
    chmod(dir.c_str(), 0700);
  }
  WriteFile(first + "/a.json", EnvelopeJson(1, SecretFor("a", 1), At(base::kHour)));
  WriteFile(second + "/a.json", EnvelopeJson(2, SecretFor("a", 2), At(base::kHour)));
  std::filesystem::create_directory_symlink(first, link);
  ASSERT_FALSE(NewStore(ConfigFor(link, {BindingFor("a")}), clock_, log_.logger(), &store_,
                        StoreOptions{20 * base::kMillisecond}));
  Start();
  ASSERT_THAT(WatchedInodes(), Contains(InodeOf(first)));
  std::filesystem::create_directory_symlink(second, link + ".new");
  std::filesystem::rename(link + ".new", link);
  // Nothing in the watched directory changed; the reconcile pass finds the
  // new one, and the watch follows it.
  EXPECT_TRUE(Eventually([&] { return HeaderOf("a") == Served("a", 2); }));
  EXPECT_THAT(log_.Events(),
              Contains(R"("level":"INFO","msg":"credential_root","outcome":"reopened")"));
  EXPECT_TRUE(Eventually([&] {
    const std::vector<ino_t> watched = WatchedInodes();
    return watched == std::vector<ino_t>{InodeOf(second)};
  }));
  WriteFile(second + "/a.json", EnvelopeJson(3, SecretFor("a", 3), At(base::kHour)));
  EXPECT_TRUE(Eventually([&] { return HeaderOf("a") == Served("a", 3); }));
}

TEST_F(RunTest, WithoutAWatchTheReconcilePassKeepsTheStoreCurrent) {
  const std::string path = root_ / "creds", moved = root_ / "moved";
  std::filesystem::create_directory(path);
  chmod(path.c_str(), 0700);
  WriteFile(path + "/a.json", EnvelopeJson(1, SecretFor("a", 1), At(base::kHour)));
  ASSERT_FALSE(NewStore(ConfigFor(path, {BindingFor("a")}), clock_, log_.logger(), &store_,
                        StoreOptions{20 * base::kMillisecond}));
  // With the path gone the watch cannot be added; the root handle lives on.
  std::filesystem::rename(path, moved);
  Start();
  EXPECT_THAT(log_.Events(),
              Contains(R"("level":"ERROR","msg":"credential_watcher","outcome":"unavailable")"));
  EXPECT_EQ(HeaderOf("a"), Served("a", 1));
  WriteFile(moved + "/a.json", EnvelopeJson(2, SecretFor("a", 2), At(base::kHour)));
  EXPECT_TRUE(Eventually([&] { return HeaderOf("a") == Served("a", 2); }));
}

TEST_F(RunTest, DeletedRootIsReopenedWhenItComesBack) {
  const std::string path = root_ / "creds";
  std::filesystem::create_directory(path);
  chmod(path.c_str(), 0700);
  WriteFile(path + "/a.json", EnvelopeJson(1, SecretFor("a", 1), At(base::kHour)));
  ASSERT_FALSE(NewStore(ConfigFor(path, {BindingFor("a")}), clock_, log_.logger(), &store_,
                        StoreOptions{20 * base::kMillisecond}));
  Start();
  std::filesystem::remove_all(path);
  EXPECT_TRUE(Eventually([&] { return HeaderOf("a") == kUnavailable; }));
  std::filesystem::create_directory(path);
  chmod(path.c_str(), 0700);
  WriteFile(path + "/a.json", EnvelopeJson(2, SecretFor("a", 2), At(base::kHour)));
  EXPECT_TRUE(Eventually([&] { return HeaderOf("a") == Served("a", 2); }));
  EXPECT_THAT(log_.Events(),
              Contains(R"("level":"INFO","msg":"credential_root","outcome":"reopened")"));
  // The lapsed watch is not a failure of the watcher.
  EXPECT_THAT(log_.Events(),
              Not(Contains(R"("level":"ERROR","msg":"credential_watcher","outcome":"failed")")));
}

TEST_F(RunTest, CancellationEndsRunAndLeavesNoDescriptor) {
  const int before = OpenDescriptors();
  Make({BindingFor("a")}, NoTicks());
  Put("a", 1);
  Start();
  runner_.request_stop();
  runner_.join();
  EXPECT_FALSE(run_result_) << run_result_.text();
  EXPECT_FALSE(store_->Close());
  EXPECT_EQ(OpenDescriptors(), before);
}

TEST_F(RunTest, CloseEndsRunAndLeavesNoDescriptor) {
  const int before = OpenDescriptors();
  Make({BindingFor("a")}, NoTicks());
  Put("a", 1);
  Start();
  EXPECT_FALSE(store_->Close());
  runner_.join();
  EXPECT_FALSE(run_result_) << run_result_.text();
  EXPECT_FALSE(store_->Close());
  EXPECT_EQ(OpenDescriptors(), before);
  EXPECT_EQ(store_->Run(std::stop_token{}).text(), "credential unavailable: store is closed");
}

TEST_F(RunTest, StopRequestedBeforeRunStillEndsIt) {
  Make({BindingFor("a")}, NoTicks());
  std::stop_source source;
  source.request_stop();
  EXPECT_FALSE(store_->Run(source.get_token()));
  EXPECT_TRUE(store_->Ready());  // the first pass ran
}

// The liveness a watchdog reads: an idle loop asked to wake moves its count,
// a pass that hangs holds it still; every pass is reported as it ends, with
// the bindings it serves.
TEST_F(RunTest, ProgressMovesWhenWokenAndStandsStillWhileAPassHangs) {
  Make({BindingFor("a"), BindingFor("b")}, NoTicks());
  Put("a", 1);
  std::atomic<int> passes{0};
  std::atomic<size_t> served{0}, configured{0};
  runner_ = std::jthread([&](std::stop_token stop) {
    run_result_ = store_->Run(stop, RunHooks{.after_pass = [&] {
                                const ServedBindings now = store_->Served();
                                EXPECT_EQ(now, store_->Stats().Served());
                                served = now.served;
                                configured = now.configured;
                                ++passes;
                              }});
  });
  ASSERT_TRUE(Eventually([&] { return passes == 1; }));
  EXPECT_EQ(served, 1u);
  EXPECT_EQ(configured, 2u);

  const uint64_t idle = store_->RunProgress();
  store_->WakeRun();
  EXPECT_TRUE(Eventually([&] { return store_->RunProgress() > idle; }));

  clock_->HoldNextWallRead();
  Put("b", 1);  // a pass, held at its first binding
  ASSERT_TRUE(clock_->WaitHeld());
  const uint64_t held = store_->RunProgress();
  for (int i = 0; i < 20; ++i) {
    store_->WakeRun();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(store_->RunProgress(), held);
  clock_->Release();
  EXPECT_TRUE(Eventually([&] { return store_->RunProgress() > held && served == 2; }));
  EXPECT_GE(passes, 2);
}

// Lookups, passes, rotations, the loop and Close all at once; meant for the
// thread sanitizer as much as for its own checks.
TEST_F(RunTest, ConcurrentUseAndClose) {
  Make({BindingFor("a"), BindingFor("b")}, StoreOptions{base::kMillisecond});
  Put("a", 1);
  Put("b", 1);
  Start();
  std::atomic<bool> done{false};
  std::vector<std::jthread> workers;
  for (int i = 0; i < 2; ++i) {
    workers.emplace_back([&, i] {
      while (!done) {
        const std::string header = HeaderOf(i % 2 ? "a" : "b");
        EXPECT_TRUE(header.rfind("authorization: Bearer ", 0) == 0 ||
                    header.rfind("credential unavailable: ", 0) == 0)
            << header;
      }
    });
  }
  workers.emplace_back([&] {
    while (!done) store_->Reload();
  });
  workers.emplace_back([&] {
    for (int kv = 2; !done; ++kv) {
      Put("a", kv);
      clock_->Advance(base::kMillisecond);
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(store_->Close());
  runner_.join();
  EXPECT_FALSE(run_result_) << run_result_.text();
  done = true;
  workers.clear();
  EXPECT_EQ(HeaderOf("a"), "credential unavailable: store is closed");
}

// Reloads of the configuration file: the store reads its bindings from a
// file in a directory of its own and re-reads it when asked or replaced.
class ConfigReloadTest : public RunTest {
 protected:
  void MakeFromFile(std::vector<config::Binding> bindings) {
    WriteConfig(bindings);
    Make(std::move(bindings), {.reconcile = 24 * base::kHour, .config_path = config_path_});
  }
  // Replaces the file with a rename, as an editor or a deploy tool does.
  void WriteConfig(std::vector<config::Binding> bindings, const std::string& root = "") {
    WriteFile(config_path_,
              ConfigJson(ConfigFor(root.empty() ? root_.path() : root, std::move(bindings))));
  }
  size_t Lines(const std::string& text) const {
    const std::vector<std::string> events = log_.Events();
    return std::count_if(events.begin(), events.end(), [&](const std::string& event) {
      return event.find(text) != std::string::npos;
    });
  }
  size_t Applied() const { return Lines(R"("msg":"config_reload","outcome":"applied")"); }
  // Waits for the next applied reload, then for any that would follow it.
  bool OneMoreApplied(size_t before) {
    if (!Eventually([&] { return Applied() > before; })) return false;
    std::this_thread::sleep_for(3 * std::chrono::nanoseconds(kConfigSettle));
    return Applied() == before + 1;
  }

  TempDir conf_;
  const std::string config_path_ = conf_ / "config.json";
};

TEST_F(ConfigReloadTest, RequestAppliesTheFileWithItsCountsAndTellsTheHooks) {
  MakeFromFile({BindingFor("kept"), BindingFor("gone")});
  for (const char* id : {"kept", "gone", "added"}) Put(id, 1);
  // Asked before Run starts: answered once the first pass is done.
  store_->RequestConfigReload();
  base::Mutex mu;
  std::vector<std::string> calls;
  const auto note = [&](std::string call) {
    base::MutexLock lock(&mu);
    calls.push_back(std::move(call));
  };
  runner_ = std::jthread([&](std::stop_token stop) {
    run_result_ = store_->Run(
        stop, {.after_pass = [&] { note("pass"); },
               .binding_ids =
                   [&](const std::vector<std::string>& ids) {
                     std::string joined = "ids";
                     for (const std::string& id : ids) joined += " " + id;
                     note(joined);
                   },
               .config_reload_started = [&] { note("started"); },
               .config_reload_ended = [&](bool applied) { note(applied ? "applied" : "no"); }});
  });
  ASSERT_TRUE(Eventually([&] { return Applied() == 1; }));
  EXPECT_TRUE(Logged(
      R"("level":"INFO","msg":"config_reload","outcome":"applied","added":0,"removed":0,"changed":0,"unchanged":2)"));

  // In another file the link points at, so that only the request reloads.
  TempDir elsewhere;
  const std::string next =
      ConfigJson(ConfigFor(root_.path(), {BindingFor("added"), BindingFor("kept")}));
  WriteFile(elsewhere / "config.json", next);
  std::filesystem::remove(config_path_);
  std::filesystem::create_symlink(elsewhere / "config.json", config_path_);
  ASSERT_TRUE(OneMoreApplied(1));  // the link's own events
  WriteFile(elsewhere / "config.json", next);
  store_->RequestConfigReload();
  ASSERT_TRUE(Eventually([&] { return Applied() == 3; }));
  EXPECT_EQ(HeaderOf("kept"), Served("kept", 1));
  EXPECT_EQ(HeaderOf("added"), Served("added", 1));
  EXPECT_EQ(HeaderOf("gone"), "credential binding error: binding does not match destination");
  runner_.request_stop();
  runner_.join();
  base::MutexLock lock(&mu);
  // The first reload, then the link's: decisions are counted for both sets
  // while the new one is published, then for the new one.
  EXPECT_THAT(
      std::vector<std::string>(calls.begin(), calls.begin() + 9),
      ::testing::ElementsAre("pass", "started", "ids kept gone", "ids kept gone", "applied",
                             "started", "ids kept gone added", "ids added kept", "applied"));
}

TEST_F(ConfigReloadTest, RequestsInABurstFoldIntoFewReloads) {
  MakeFromFile({BindingFor("a")});
  Start();
  for (int i = 0; i < 100; ++i) store_->RequestConfigReload();
  ASSERT_TRUE(Eventually([&] { return Applied() > 0; }));
  std::this_thread::sleep_for(3 * std::chrono::nanoseconds(kConfigSettle));
  // One at once, and one for those that came while it ran.
  EXPECT_LE(Applied(), 2u);
}

TEST_F(ConfigReloadTest, EachReplacementOfTheFileIsOneReload) {
  MakeFromFile({BindingFor("a")});
  Put("a", 1);
  Put("b", 1);
  Start();
  // Renamed onto its name.
  WriteConfig({BindingFor("a"), BindingFor("b")});
  ASSERT_TRUE(OneMoreApplied(0));
  EXPECT_EQ(HeaderOf("b"), Served("b", 1));
  // Written in place and closed.
  std::ofstream(config_path_, std::ios::trunc)
      << ConfigJson(ConfigFor(root_.path(), {BindingFor("b")}));
  ASSERT_TRUE(OneMoreApplied(1));
  EXPECT_EQ(HeaderOf("a"), "credential binding error: binding does not match destination");

  // A Kubernetes volume: the name is a link through ..data into a
  // timestamped directory, and the kubelet swaps ..data to replace it.
  const auto volume_version = [&](const std::string& name, std::vector<config::Binding> b) {
    std::filesystem::create_directory(conf_ / name);
    WriteFile(conf_ / (name + "/config.json"), ConfigJson(ConfigFor(root_.path(), std::move(b))));
    std::filesystem::create_directory_symlink(name, conf_ / "..data_tmp");
    std::filesystem::rename(conf_ / "..data_tmp", conf_ / "..data");
  };
  volume_version("..2024_01", {BindingFor("a")});
  std::filesystem::remove(config_path_);
  std::filesystem::create_symlink("..data/config.json", config_path_);
  ASSERT_TRUE(Eventually([&] { return HeaderOf("a") == Served("a", 1); }));
  const size_t before = Applied();
  volume_version("..2024_02", {BindingFor("b")});
  std::filesystem::remove_all(conf_ / "..2024_01");
  ASSERT_TRUE(OneMoreApplied(before));
  EXPECT_EQ(HeaderOf("b"), Served("b", 1));
  // Files beside it are not the configuration.
  WriteFile(conf_ / "notes.txt", "x");
  std::this_thread::sleep_for(3 * std::chrono::nanoseconds(kConfigSettle));
  EXPECT_EQ(Applied(), before + 1);
}

TEST_F(ConfigReloadTest, RefusedFileChangesNothingAndSaysWhy) {
  MakeFromFile({BindingFor("a")});
  Put("a", 1);
  Start();
  TempDir unsafe;
  chmod(unsafe.path().c_str(), 0777);
  const std::string valid = ConfigJson(ConfigFor(root_.path(), {BindingFor("a"), BindingFor("b")}));
  const struct {
    const char* name;
    std::function<void()> make;
    std::string error;
  } cases[] = {
      {"invalid JSON", [&] { WriteFile(config_path_, "{"); },
       "parse config: credential binding error: invalid configuration"},
      {"half written", [&] { WriteFile(config_path_, valid.substr(0, valid.size() / 2)); },
       "parse config: credential binding error: invalid configuration"},
      {"root missing", [&] { WriteConfig({BindingFor("a")}, root_ / "missing"); },
       "credential unavailable: credential root is unavailable"},
      {"root unsafe", [&] { WriteConfig({BindingFor("a")}, unsafe.path()); },
       "credential unavailable: credential root ownership or permissions are unsafe"},
      {"deleted", [&] { std::filesystem::remove(config_path_); },
       "open config: open " + config_path_ + ": no such file or directory"},
      {"directory", [&] { std::filesystem::create_directory(config_path_); },
       "parse config: credential binding error: invalid configuration"},
      {"fifo", [&] { mkfifo(config_path_.c_str(), 0600); },
       "parse config: credential binding error: invalid configuration"},
      {"link loop", [&] { std::filesystem::create_symlink(config_path_, config_path_); },
       "open config: open " + config_path_ + ": too many levels of symbolic links"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(config_path_);
    log_.Clear();
    c.make();
    store_->RequestConfigReload();
    // The error line begins with the text serve would print at start.
    const std::string line =
        R"("level":"ERROR","msg":"config_reload","outcome":"rejected","error":")" + c.error;
    EXPECT_TRUE(Eventually([&] { return Lines(line) > 0; })) << c.name;
    EXPECT_EQ(HeaderOf("a"), Served("a", 1)) << c.name;
    EXPECT_EQ(HeaderOf("b"), "credential binding error: binding does not match destination")
        << c.name;
    EXPECT_FALSE(store_->Stats().config.last_successful) << c.name;
  }
  EXPECT_EQ(store_->Stats().config.applied, 0u);
  EXPECT_GE(store_->Stats().config.rejected, std::size(cases));
  std::filesystem::remove_all(config_path_);
  WriteFile(config_path_, valid);
  Put("b", 1);
  EXPECT_TRUE(Eventually([&] { return HeaderOf("b") == Served("b", 1); }));
  EXPECT_TRUE(Eventually([&] { return store_->Stats().config.last_successful; }));
}

}  // namespace
}  // namespace morv::credentials::testing
