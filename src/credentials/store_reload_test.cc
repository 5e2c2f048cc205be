// The reload pass: generation guard, per-binding outcomes and their log
// events, root swaps, and the confinement of file reads to the root.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include <gmock/gmock.h>

#include "base/huge_file_testing.h"
#include "base/oserror.h"
#include "credentials/store_fixture.h"

namespace morv::credentials::testing {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr const char* kFileUnavailable = "credential unavailable: credential file is unavailable";
constexpr const char* kNotServed = "credential unavailable: credential is unavailable";

std::string ReloadEvent(std::string_view id, int kv, std::string_view outcome) {
  return R"("level":"INFO","msg":"credential_reload","binding_id":")" + std::string(id) +
         R"(","kv_version":)" + std::to_string(kv) + R"(,"outcome":")" + std::string(outcome) +
         "\"";
}
std::string DeferredEvent(std::string_view id, int kv, std::string_view reason) {
  return R"("level":"WARN","msg":"credential_reload","binding_id":")" + std::string(id) +
         R"(","kv_version":)" + std::to_string(kv) + R"(,"outcome":"deferred","reason":")" +
         std::string(reason) + "\"";
}
std::string UnavailableEvent(std::string_view id, std::string_view reason) {
  return R"("level":"WARN","msg":"credential_unavailable","binding_id":")" + std::string(id) +
         R"(","reason":")" + std::string(reason) + "\"";
}
std::string StatusEvent(std::string_view id, bool usable, int remaining) {
  return R"("level":"INFO","msg":"credential_status","binding_id":")" + std::string(id) +
         R"(","usable":)" + (usable ? "true" : "false") + R"(,"remaining_seconds":)" +
         std::to_string(remaining);
}
std::string RejectedEvent(std::string_view id, int kv, int accepted, std::string_view reason) {
  return R"("level":"WARN","msg":"credential_generation_rejected","binding_id":")" +
         std::string(id) + R"(","kv_version":)" + std::to_string(kv) +
         R"(,"accepted_kv_version":)" + std::to_string(accepted) + R"(,"reason":")" +
         std::string(reason) + "\"";
}

using ReloadTest = StoreFixture;

TEST_F(ReloadTest, AcceptsAndLogs) {
  Make({BindingFor("a")});
  Put("a", 3);
  EXPECT_FALSE(Reload());
  EXPECT_EQ(HeaderOf("a"), Served("a", 3));
  EXPECT_THAT(log_.Events(),
              ElementsAre(ReloadEvent("a", 3, "accepted"), StatusEvent("a", true, 3570)));
}

TEST_F(ReloadTest, RollbackIsRejectedAndRestoringTheAcceptedFileKeepsItsLimit) {
  Make({BindingFor("a")});
  Put("a", 5, 100 * base::kSecond);  // limit: monotonic 70 s
  ASSERT_FALSE(Reload());
  log_.Clear();
  clock_->SetMonotonic(30 * base::kSecond);
  Put("a", 4, base::kHour);
  const base::Error err = Reload();
  EXPECT_EQ(err.text(), "credential unavailable: credential generation rejected: binding a");
  EXPECT_TRUE(err.Is(kErrUnavailable));
  EXPECT_EQ(HeaderOf("a"), "credential unavailable: credential is unavailable");
  EXPECT_THAT(
      log_.Events(),
      ElementsAre(RejectedEvent("a", 4, 5, "kv_version_rollback"), ReloadEvent("a", 4, "rejected"),
                  StatusEvent("a", false, 0), UnavailableEvent("a", "kv_version_rollback")));
  Put("a", 5, 100 * base::kSecond);
  EXPECT_FALSE(Reload());
  EXPECT_EQ(HeaderOf("a"), Served("a", 5));
  clock_->SetMonotonic(70 * base::kSecond);
  clock_->SetWall(kStart);  // wall time alone would leave 70 s
  EXPECT_EQ(HeaderOf("a"), "credential expired: deadline reached");
}

TEST_F(ReloadTest, SameVersionWithChangedContentIsRejected) {
  Make({BindingFor("a")});
  Put("a", 5);
  ASSERT_FALSE(Reload());
  const std::string changes[] = {
      EnvelopeJson(5, "other-" + std::string(kSecretMarker), At(base::kHour)),
      EnvelopeJson(5, SecretFor("a", 5), At(2 * base::kHour)),
      EnvelopeJson(5, SecretFor("a", 5), At(base::kHour), At(3 * base::kHour)),
  };
  for (const std::string& changed : changes) {
    log_.Clear();
    WriteFile(root_ / "a.json", changed);
    EXPECT_EQ(Reload().text(), "credential unavailable: credential generation rejected: binding a");
    EXPECT_EQ(HeaderOf("a"), "credential unavailable: credential is unavailable");
    EXPECT_EQ(log_.Events().front(), RejectedEvent("a", 5, 5, "same_version_changed"));
  }
  // The same instants spelled differently are the same generation.
  WriteFile(root_ / "a.json", EnvelopeJson(5, SecretFor("a", 5), "2030-01-01T01:00:00.000Z"));
  EXPECT_FALSE(Reload());
  EXPECT_EQ(HeaderOf("a"), Served("a", 5));
}

TEST_F(ReloadTest, SameGenerationReadAgainKeepsItsMonotonicLimit) {
  Make({BindingFor("a")});
  Put("a", 1, 100 * base::kSecond);  // limit: monotonic 70 s
  ASSERT_FALSE(Reload());
  clock_->SetMonotonic(50 * base::kSecond);
  EXPECT_FALSE(Reload());  // would give limit 120 s if it moved
  clock_->SetMonotonic(70 * base::kSecond);
  EXPECT_EQ(HeaderOf("a"), "credential expired: deadline reached");
}

TEST_F(ReloadTest, HigherVersionIsAlwaysAcceptedAndMovesTheGuard) {
  Make({BindingFor("a")});
  Put("a", 5, 100 * base::kSecond);
  ASSERT_FALSE(Reload());
  clock_->SetMonotonic(50 * base::kSecond);
  Put("a", 6, 100 * base::kSecond);  // new limit: 50 s + 70 s
  EXPECT_FALSE(Reload());
  clock_->SetMonotonic(119 * base::kSecond);
  EXPECT_EQ(HeaderOf("a"), Served("a", 6));
  Put("a", 5, base::kHour);
  EXPECT_EQ(Reload().text(), "credential unavailable: credential generation rejected: binding a");
}

TEST_F(ReloadTest, ExpiredAtLoad) {
  Make({BindingFor("a")});
  Put("a", 2, 30 * base::kSecond);
  const base::Error err = Reload();
  EXPECT_EQ(err.text(), "credential expired: deadline reached: binding a");
  EXPECT_TRUE(err.Is(kErrExpired));
  EXPECT_THAT(log_.Events(), ElementsAre(ReloadEvent("a", 2, "expired"), StatusEvent("a", false, 0),
                                         UnavailableEvent("a", "deadline_margin")));
  WriteFile(root_ / "a.json", EnvelopeJson(2, SecretFor("a", 2), At(30 * base::kSecond + 1)));
  EXPECT_FALSE(Reload());
  // A deadline centuries past stays in the past.
  WriteFile(root_ / "a.json", EnvelopeJson(3, SecretFor("a", 3), "0001-01-01T00:00:00Z"));
  EXPECT_EQ(Reload().text(), "credential expired: deadline reached: binding a");
}

TEST_F(ReloadTest, BrokenMonotonicClock) {
  Make({BindingFor("a")});
  Put("a", 1);
  ASSERT_FALSE(Reload());
  log_.Clear();
  clock_->SetMonotonic(-1);
  EXPECT_EQ(Reload().text(), "credential unavailable: clock is unavailable: binding a");
  EXPECT_EQ(HeaderOf("a"), "credential unavailable: credential is unavailable");
  EXPECT_THAT(log_.Events(), ElementsAre(ReloadEvent("a", 1, "unavailable"),  // status limited
                                         UnavailableEvent("a", "clock_unavailable")));
}

// A year-9999 deadline saturates the remaining time; once the process has
// run a while, adding the monotonic reading must not turn that into a refusal.
TEST_F(ReloadTest, DeadlineBeyondTheMonotonicScaleIsServed) {
  Make({BindingFor("a")});
  clock_->SetMonotonic(base::kHour);
  WriteFile(root_ / "a.json", EnvelopeJson(1, SecretFor("a", 1), "9999-12-31T23:59:59Z"));
  EXPECT_FALSE(Reload());
  EXPECT_EQ(HeaderOf("a"), Served("a", 1));
}

// The unavailable and served lines mark changes, not passes: one line when
// a binding stops being served or its reason changes, one when it is served
// again, none for a binding served from the first pass on. The stats carry
// the same reason, and count the new generations accepted.
TEST_F(ReloadTest, TransitionsAreLoggedOnceAndRotationsCounted) {
  Make({BindingFor("a"), BindingFor("b")});
  Put("a", 1);
  const auto reasons = [&] {
    std::vector<std::string> out;
    for (const BindingStats& b : store_->Stats().bindings) out.emplace_back(b.unavailable_reason);
    return out;
  };
  EXPECT_THAT(reasons(), ElementsAre("not_loaded", "not_loaded"));
  const auto transitions = [&] {
    std::vector<std::string> out;
    for (const std::string& e : log_.Events()) {
      if (e.find("credential_unavailable") != std::string::npos ||
          e.find("credential_served") != std::string::npos) {
        out.push_back(e);
      }
    }
    log_.Clear();
    return out;
  };
  (void)Reload();
  EXPECT_THAT(transitions(), ElementsAre(UnavailableEvent("b", "missing")));
  (void)Reload();
  EXPECT_THAT(transitions(), IsEmpty());
  EXPECT_THAT(reasons(), ElementsAre("", "missing"));
  Put("b", 1, base::kHour, 0660);
  (void)Reload();
  (void)Reload();
  EXPECT_THAT(transitions(), ElementsAre(UnavailableEvent("b", "unsafe_mode")));
  Put("b", 1);
  Put("a", 2);
  (void)Reload();
  (void)Reload();
  EXPECT_THAT(transitions(),
              ElementsAre(R"("level":"INFO","msg":"credential_served","binding_id":"b")"));
  EXPECT_THAT(reasons(), ElementsAre("", ""));
  Put("a", 3);
  ASSERT_FALSE(Reload());
  Put("a", 1);  // rolled back
  (void)Reload();
  EXPECT_THAT(reasons(), ElementsAre("kv_version_rollback", ""));
  std::vector<uint64_t> rotations;
  for (const BindingStats& b : store_->Stats().bindings) rotations.push_back(b.rotations);
  EXPECT_THAT(rotations, ElementsAre(3, 1));
}

TEST_F(ReloadTest, OneBindingFailingDoesNotStopTheOthers) {
  Make({BindingFor("a"), BindingFor("b"), BindingFor("c"), BindingFor("d")});
  Put("a", 1);
  Put("c", 1, base::kSecond);
  Put("d", 1);
  const base::Error err = Reload();
  EXPECT_EQ(err.text(),
            "credential unavailable: credential file is unavailable: binding b\n"
            "credential expired: deadline reached: binding c");
  EXPECT_TRUE(err.Is(kErrUnavailable));
  EXPECT_TRUE(err.Is(kErrExpired));
  EXPECT_EQ(HeaderOf("a"), Served("a", 1));
  EXPECT_EQ(HeaderOf("d"), Served("d", 1));
  EXPECT_EQ(log_.Events()[2], ReloadEvent("b", 0, "unavailable"));
}

TEST_F(ReloadTest, FileFaults) {
  TempDir outside;
  Make({BindingFor("a")});
  const std::string path = root_ / "a.json";
  const std::string base = EnvelopeJson(1, SecretFor("a", 1), At(base::kHour));
  const struct {
    const char* name;
    std::function<void()> make;
    const char* error;
    const char* reason;
  } cases[] = {
      {"missing", [] {}, kFileUnavailable, "missing"},
      {"group-writable", [&] { Put("a", 1, base::kHour, 0660); },
       "credential unavailable: credential file is writable by group or others", "unsafe_mode"},
      {"other-writable", [&] { Put("a", 1, base::kHour, 0602); },
       "credential unavailable: credential file is writable by group or others", "unsafe_mode"},
      {"malformed", [&] { WriteFile(path, "{"); }, "credential unavailable: invalid envelope",
       "invalid_envelope"},
      {"directory", [&] { std::filesystem::create_directory(path); }, kFileUnavailable,
       "not_regular_file"},
      {"fifo", [&] { mkfifo(path.c_str(), 0600); }, kFileUnavailable, "not_regular_file"},
      {"16385 bytes", [&] { WriteFile(path, base + std::string(16385 - base.size(), ' ')); },
       kFileUnavailable, "too_large"},
      {"absolute link out of the root",
       [&] { ASSERT_EQ(symlink((outside / "a.json").c_str(), path.c_str()), 0); }, kFileUnavailable,
       "unreadable"},
      {"relative link out of the root",
       [&] {
         ASSERT_EQ(
             symlink(("../" + std::filesystem::path(outside.path()).filename().string() + "/a.json")
                         .c_str(),
                     path.c_str()),
             0);
       },
       kFileUnavailable, "unreadable"},
      {"magic link", [&] { ASSERT_EQ(symlink("/proc/self/fd/0", path.c_str()), 0); },
       kFileUnavailable, "unreadable"},
  };
  WriteFile(outside / "a.json", base);
  for (const auto& c : cases) {
    std::filesystem::remove_all(path);
    Put("a", 1);
    ASSERT_FALSE(Reload()) << c.name;
    std::filesystem::remove_all(path);
    c.make();
    log_.Clear();
    EXPECT_EQ(Reload().text(), std::string(c.error) + ": binding a") << c.name;
    EXPECT_EQ(HeaderOf("a"), "credential unavailable: credential is unavailable") << c.name;
    EXPECT_EQ(log_.Events().front(), ReloadEvent("a", 0, "unavailable")) << c.name;
    EXPECT_THAT(log_.Events(), Contains(UnavailableEvent("a", c.reason))) << c.name;
  }
}

// An open that fails for want of descriptors or memory says nothing of the
// file: what is served stays, and the next pass reads the file. Any other
// failure removes it.
TEST_F(ReloadTest, OpenFailuresOfShortageKeepWhatIsServed) {
  const struct {
    int errnum;
    const char* reason;  // null: not a shortage
    const char* unavailable = nullptr;
  } cases[] = {{EMFILE, "descriptors"},
               {ENFILE, "descriptors"},
               {ENOMEM, "memory"},
               {ENOENT, nullptr, "missing"},
               {EACCES, nullptr, "unreadable"},
               {ELOOP, nullptr, "unreadable"}};
  int fault = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(base::ErrnoText(c.errnum));
    fault = 0;
    Make({BindingFor("a")},
         {.open_fault = [&](const std::string& name) { return name == "a.json" ? fault : 0; }});
    Put("a", 1);
    ASSERT_FALSE(Reload());
    Put("a", 2);
    log_.Clear();
    fault = c.errnum;
    const base::Error err = Reload();
    if (c.reason == nullptr) {
      EXPECT_EQ(err.text(), std::string(kFileUnavailable) + ": binding a");
      EXPECT_EQ(HeaderOf("a"), kNotServed);
      EXPECT_THAT(log_.Events(), ElementsAre(ReloadEvent("a", 0, "unavailable"),
                                             UnavailableEvent("a", c.unavailable)));
      continue;
    }
    EXPECT_FALSE(err) << err.text();
    EXPECT_EQ(HeaderOf("a"), Served("a", 1));
    EXPECT_THAT(log_.Events(), ElementsAre(DeferredEvent("a", 1, c.reason)));
    fault = 0;
    EXPECT_FALSE(Reload());
    EXPECT_EQ(HeaderOf("a"), Served("a", 2));
  }
}

// A deferred pass extends nothing: the credential it keeps expires at its
// own deadline, and a binding left with nothing to serve fails the pass.
TEST_F(ReloadTest, DeferredPassExtendsNothing) {
  int fault = EMFILE;
  Make({BindingFor("a")}, {.open_fault = [&](const std::string&) { return fault; }});
  Put("a", 1, 100 * base::kSecond);  // served until 70 s
  EXPECT_EQ(Reload().text(), std::string(kFileUnavailable) + ": binding a");
  EXPECT_EQ(log_.Events().front(), DeferredEvent("a", 0, "descriptors"));
  EXPECT_EQ(HeaderOf("a"), kNotServed);
  fault = 0;
  ASSERT_FALSE(Reload());
  fault = EMFILE;
  clock_->Advance(69 * base::kSecond);
  EXPECT_FALSE(Reload());
  EXPECT_EQ(HeaderOf("a"), Served("a", 1));
  clock_->Advance(base::kSecond);
  EXPECT_EQ(HeaderOf("a"), "credential expired: deadline reached");
  EXPECT_EQ(Reload().text(), std::string(kFileUnavailable) + ": binding a");
  EXPECT_EQ(HeaderOf("a"), "credential expired: deadline reached");
}

TEST_F(ReloadTest, FileOfExactlyTheLimitIsRead) {
  Make({BindingFor("a")});
  const std::string base = EnvelopeJson(1, SecretFor("a", 1), At(base::kHour));
  WriteFile(root_ / "a.json", base + std::string(16384 - base.size(), '\n'));
  EXPECT_FALSE(Reload());
  EXPECT_EQ(HeaderOf("a"), Served("a", 1));
}

// A sparse file reporting the largest size passes the regular-file and mode
// checks; only the bounded read stands between it and the parser.
TEST_F(ReloadTest, FileReportingTheLargestSizeIsUnavailable) {
  base::HugeFileDir huge;
  if (std::string why = huge.Make("a.json"); !why.empty()) GTEST_SKIP() << why;
  ASSERT_FALSE(NewStore(ConfigFor(huge.path(), {BindingFor("a")}), clock_, log_.logger(), &store_));
  EXPECT_EQ(Reload().text(), std::string(kFileUnavailable) + ": binding a");
  EXPECT_EQ(log_.Events().front(), ReloadEvent("a", 0, "unavailable"));
}

TEST_F(ReloadTest, LinksThatStayInsideTheRootAreFollowed) {
  // The layout secret-delivery tools use: each visible name a relative link
  // through a "..data" link into a versioned subdirectory.
  std::filesystem::create_directory(root_ / "..v1");
  WriteFile(root_ / "..v1/a.json", EnvelopeJson(1, SecretFor("a", 1), At(base::kHour)));
  std::filesystem::create_directory_symlink("..v1", root_ / "..data");
  std::filesystem::create_symlink("..data/a.json", root_ / "a.json");
  Make({BindingFor("a")});
  EXPECT_FALSE(Reload());
  EXPECT_EQ(HeaderOf("a"), Served("a", 1));
}

// Enough files that the pass reads them on several threads: every result
// lands on its own binding, and the lines come in configuration order.
TEST_F(ReloadTest, ManyFilesAreJudgedAndLoggedInConfigurationOrder) {
  constexpr int kCount = 2000;
  std::vector<config::Binding> bindings;
  std::vector<std::string> expected;
  const auto id_of = [](int i) { return "b" + std::to_string(i); };
  for (int i = 0; i < kCount; ++i) {
    bindings.push_back(BindingFor(id_of(i)));
    if (i % 97 == 5) {
      expected.push_back(ReloadEvent(id_of(i), 0, "unavailable"));  // no file
    } else if (i % 89 == 7) {
      WriteFile(root_ / (id_of(i) + ".json"), "{}");
      expected.push_back(ReloadEvent(id_of(i), 0, "unavailable"));
    } else {
      Put(id_of(i), i + 1);
      expected.push_back(ReloadEvent(id_of(i), i + 1, "accepted"));
    }
  }
  Make(std::move(bindings));
  EXPECT_TRUE(Reload().Is(kErrUnavailable));
  std::vector<std::string> reloads;
  for (const std::string& event : log_.Events()) {
    if (event.find("\"credential_reload\"") != std::string::npos) reloads.push_back(event);
  }
  EXPECT_EQ(reloads, expected);
  for (int i : {0, 6, 1001, kCount - 1}) EXPECT_EQ(HeaderOf(id_of(i)), Served(id_of(i), i + 1));
  EXPECT_EQ(HeaderOf(id_of(5)), kNotServed);
  EXPECT_EQ(HeaderOf(id_of(7)), kNotServed);
}

// The configured root is a link; the directory behind it is swapped.
class SwappedRootTest : public StoreFixture {
 protected:
  void SetUp() override {
    link_ = root_ / "current";
    first_ = root_ / "first";
    second_ = root_ / "second";
    std::filesystem::create_directory(first_);
    std::filesystem::create_directory(second_);
    chmod(first_.c_str(), 0700);
    chmod(second_.c_str(), 0700);
    WriteFile(first_ + "/a.json", EnvelopeJson(1, SecretFor("a", 1), At(base::kHour)));
    WriteFile(first_ + "/b.json", EnvelopeJson(1, SecretFor("b", 1), At(base::kHour)));
    WriteFile(second_ + "/a.json", EnvelopeJson(2, SecretFor("a", 2), At(base::kHour)));
    WriteFile(second_ + "/b.json", EnvelopeJson(2, SecretFor("b", 2), At(base::kHour)));
    PointAt(first_);
    const base::Error err =
        NewStore(ConfigFor(link_, {BindingFor("a"), BindingFor("b")}), clock_, log_.logger(),
                 &store_, {.open_fault = [this](const std::string& name) {
                   return name == link_ ? root_fault_ : 0;
                 }});
    ASSERT_FALSE(err) << err.text();
    ASSERT_FALSE(Reload());
    log_.Clear();
  }
  void PointAt(const std::string& target) {
    std::filesystem::remove(link_ + ".new");
    std::filesystem::create_directory_symlink(target, link_ + ".new");
    std::filesystem::rename(link_ + ".new", link_);
  }
  std::string link_, first_, second_;
  int root_fault_ = 0;  // the errno reopening the root fails with
};

TEST_F(SwappedRootTest, SafeDirectoryIsReopened) {
  PointAt(second_);
  EXPECT_FALSE(Reload());
  EXPECT_EQ(HeaderOf("a"), Served("a", 2));
  EXPECT_EQ(log_.Events().front(),
            R"("level":"INFO","msg":"credential_root","outcome":"reopened")");
  log_.Clear();
  EXPECT_FALSE(Reload());  // same directory: no second reopen
  EXPECT_EQ(log_.Events().front(), ReloadEvent("a", 2, "accepted"));
}

TEST_F(SwappedRootTest, UnsafeDirectoryRemovesEveryEntryAndKeepsTheOldHandle) {
  chmod(second_.c_str(), 0777);
  PointAt(second_);
  const base::Error err = Reload();
  EXPECT_EQ(err.text(),
            "credential unavailable: credential root ownership or permissions are unsafe");
  EXPECT_EQ(HeaderOf("a"), "credential unavailable: credential is unavailable");
  EXPECT_EQ(HeaderOf("b"), "credential unavailable: credential is unavailable");
  EXPECT_THAT(
      log_.Events(),
      ElementsAre(ReloadEvent("a", 0, "unavailable"), UnavailableEvent("a", "unsafe_mode"),
                  ReloadEvent("b", 0, "unavailable"), UnavailableEvent("b", "unsafe_mode")));
  // With the path gone, the pass reads through the handle it kept.
  std::filesystem::remove(link_);
  EXPECT_FALSE(Reload());
  EXPECT_EQ(HeaderOf("a"), Served("a", 1));
}

// Reopening the swapped root for want of descriptors or memory keeps every
// binding's credential until a later pass reopens it; any other failure to
// open it removes them all.
TEST_F(SwappedRootTest, ReopenShortOfDescriptorsOrMemoryKeepsEveryCredential) {
  PointAt(second_);
  const struct {
    int errnum;
    const char* reason;
  } shortages[] = {{EMFILE, "descriptors"}, {ENFILE, "descriptors"}, {ENOMEM, "memory"}};
  for (const auto& c : shortages) {
    SCOPED_TRACE(base::ErrnoText(c.errnum));
    log_.Clear();
    root_fault_ = c.errnum;
    EXPECT_FALSE(Reload());
    EXPECT_EQ(HeaderOf("a"), Served("a", 1));
    EXPECT_EQ(HeaderOf("b"), Served("b", 1));
    EXPECT_THAT(log_.Events(),
                ElementsAre(DeferredEvent("a", 1, c.reason), DeferredEvent("b", 1, c.reason)));
  }
  root_fault_ = 0;
  EXPECT_FALSE(Reload());
  EXPECT_EQ(HeaderOf("a"), Served("a", 2));

  PointAt(first_);
  log_.Clear();
  root_fault_ = EACCES;
  EXPECT_EQ(Reload().text(), "credential unavailable: credential root is unavailable");
  EXPECT_EQ(HeaderOf("a"), kNotServed);
  EXPECT_EQ(HeaderOf("b"), kNotServed);
  EXPECT_THAT(
      log_.Events(),
      ElementsAre(ReloadEvent("a", 0, "unavailable"), UnavailableEvent("a", "root_unavailable"),
                  ReloadEvent("b", 0, "unavailable"), UnavailableEvent("b", "root_unavailable")));
}

TEST_F(SwappedRootTest, PathNamingAFileFailsTheRoot) {
  std::filesystem::remove(link_);
  WriteFile(link_, "x");
  EXPECT_EQ(Reload().text(), "credential unavailable: credential root is unavailable");
  EXPECT_EQ(HeaderOf("a"), "credential unavailable: credential is unavailable");
}

}  // namespace
}  // namespace morv::credentials::testing
