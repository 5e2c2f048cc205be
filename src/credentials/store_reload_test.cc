// The reload pass: generation guard, per-binding outcomes and their log
// events, root swaps, and the confinement of file reads to the root.
#include <gmock/gmock.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/huge_file_testing.h"
#include "credentials/store_fixture.h"

namespace morv::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr const char* kFileUnavailable = "credential unavailable: credential file is unavailable";

std::string reloadEvent(std::string_view id, int kv, std::string_view outcome) {
  return R"("level":"INFO","msg":"credential_reload","binding_id":")" + std::string(id) +
         R"(","kv_version":)" + std::to_string(kv) + R"(,"outcome":")" + std::string(outcome) +
         "\"";
}
std::string statusEvent(std::string_view id, bool usable, int remaining) {
  return R"("level":"INFO","msg":"credential_status","binding_id":")" + std::string(id) +
         R"(","usable":)" + (usable ? "true" : "false") +
         R"(,"remaining_seconds":)" + std::to_string(remaining);
}
std::string rejectedEvent(std::string_view id, int kv, int accepted, std::string_view reason) {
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
  EXPECT_THAT(log.Events(), ElementsAre(reloadEvent("a", 3, "accepted"), statusEvent("a", true, 3570)));
}

TEST_F(ReloadTest, RollbackIsRejectedAndRestoringTheAcceptedFileKeepsItsLimit) {
  Make({BindingFor("a")});
  Put("a", 5, 100 * kSecond);  // limit: monotonic 70 s
  ASSERT_FALSE(Reload());
  log.Clear();
  clock->SetMonotonic(30 * kSecond);
  Put("a", 4, kHour);
  const Error err = Reload();
  EXPECT_EQ(err.text(), "credential unavailable: credential generation rejected: binding a");
  EXPECT_TRUE(err.Is(ErrUnavailable));
  EXPECT_EQ(HeaderOf("a"), "credential unavailable: credential is unavailable");
  EXPECT_THAT(log.Events(), ElementsAre(rejectedEvent("a", 4, 5, "kv_version_rollback"),
                                        reloadEvent("a", 4, "rejected"),
                                        statusEvent("a", false, 0)));
  Put("a", 5, 100 * kSecond);
  EXPECT_FALSE(Reload());
  EXPECT_EQ(HeaderOf("a"), Served("a", 5));
  clock->SetMonotonic(70 * kSecond);
  clock->SetWall(kStart);  // wall time alone would leave 70 s
  EXPECT_EQ(HeaderOf("a"), "credential expired: deadline reached");
}

TEST_F(ReloadTest, SameVersionWithChangedContentIsRejected) {
  Make({BindingFor("a")});
  Put("a", 5);
  ASSERT_FALSE(Reload());
  const std::string changes[] = {
      EnvelopeJson(5, "other-" + std::string(kSecretMarker), At(kHour)),
      EnvelopeJson(5, SecretFor("a", 5), At(2 * kHour)),
      EnvelopeJson(5, SecretFor("a", 5), At(kHour), At(3 * kHour)),
  };
  for (const std::string& changed : changes) {
    log.Clear();
    WriteFile(root / "a.json", changed);
    EXPECT_EQ(Reload().text(), "credential unavailable: credential generation rejected: binding a");
    EXPECT_EQ(HeaderOf("a"), "credential unavailable: credential is unavailable");
    EXPECT_EQ(log.Events().front(), rejectedEvent("a", 5, 5, "same_version_changed"));
  }
  // The same instants spelled differently are the same generation.
  WriteFile(root / "a.json", EnvelopeJson(5, SecretFor("a", 5), "2030-01-01T01:00:00.000Z"));
  EXPECT_FALSE(Reload());
  EXPECT_EQ(HeaderOf("a"), Served("a", 5));
}

TEST_F(ReloadTest, SameGenerationReadAgainKeepsItsMonotonicLimit) {
  Make({BindingFor("a")});
  Put("a", 1, 100 * kSecond);  // limit: monotonic 70 s
  ASSERT_FALSE(Reload());
  clock->SetMonotonic(50 * kSecond);
  EXPECT_FALSE(Reload());  // would give limit 120 s if it moved
  clock->SetMonotonic(70 * kSecond);
  EXPECT_EQ(HeaderOf("a"), "credential expired: deadline reached");
}

TEST_F(ReloadTest, HigherVersionIsAlwaysAcceptedAndMovesTheGuard) {
  Make({BindingFor("a")});
  Put("a", 5, 100 * kSecond);
  ASSERT_FALSE(Reload());
  clock->SetMonotonic(50 * kSecond);
  Put("a", 6, 100 * kSecond);  // new limit: 50 s + 70 s
  EXPECT_FALSE(Reload());
  clock->SetMonotonic(119 * kSecond);
  EXPECT_EQ(HeaderOf("a"), Served("a", 6));
  Put("a", 5, kHour);
  EXPECT_EQ(Reload().text(), "credential unavailable: credential generation rejected: binding a");
}

TEST_F(ReloadTest, ExpiredAtLoad) {
  Make({BindingFor("a")});
  Put("a", 2, 30 * kSecond);
  const Error err = Reload();
  EXPECT_EQ(err.text(), "credential expired: deadline reached: binding a");
  EXPECT_TRUE(err.Is(ErrExpired));
  EXPECT_THAT(log.Events(), ElementsAre(reloadEvent("a", 2, "expired"), statusEvent("a", false, 0)));
  WriteFile(root / "a.json", EnvelopeJson(2, SecretFor("a", 2), At(30 * kSecond + 1)));
  EXPECT_FALSE(Reload());
  // A deadline centuries past stays in the past.
  WriteFile(root / "a.json", EnvelopeJson(3, SecretFor("a", 3), "0001-01-01T00:00:00Z"));
  EXPECT_EQ(Reload().text(), "credential expired: deadline reached: binding a");
}

TEST_F(ReloadTest, BrokenMonotonicClock) {
  Make({BindingFor("a")});
  Put("a", 1);
  ASSERT_FALSE(Reload());
  log.Clear();
  clock->SetMonotonic(-1);
  EXPECT_EQ(Reload().text(), "credential unavailable: clock is unavailable: binding a");
  EXPECT_EQ(HeaderOf("a"), "credential unavailable: credential is unavailable");
  EXPECT_THAT(log.Events(), ElementsAre(reloadEvent("a", 1, "unavailable")));  // status limited
}

// A year-9999 deadline saturates the remaining time; once the process has
// run a while, adding the monotonic reading must not turn that into a refusal.
TEST_F(ReloadTest, DeadlineBeyondTheMonotonicScaleIsServed) {
  Make({BindingFor("a")});
  clock->SetMonotonic(kHour);
  WriteFile(root / "a.json", EnvelopeJson(1, SecretFor("a", 1), "9999-12-31T23:59:59Z"));
  EXPECT_FALSE(Reload());
  EXPECT_EQ(HeaderOf("a"), Served("a", 1));
}

TEST_F(ReloadTest, OneBindingFailingDoesNotStopTheOthers) {
  Make({BindingFor("a"), BindingFor("b"), BindingFor("c"), BindingFor("d")});
  Put("a", 1);
  Put("c", 1, kSecond);
  Put("d", 1);
  const Error err = Reload();
  EXPECT_EQ(err.text(),
            "credential unavailable: credential file is unavailable: binding b\n"
            "credential expired: deadline reached: binding c");
  EXPECT_TRUE(err.Is(ErrUnavailable));
  EXPECT_TRUE(err.Is(ErrExpired));
  EXPECT_EQ(HeaderOf("a"), Served("a", 1));
  EXPECT_EQ(HeaderOf("d"), Served("d", 1));
  EXPECT_EQ(log.Events()[2], reloadEvent("b", 0, "unavailable"));
}

TEST_F(ReloadTest, FileFaults) {
  TempDir outside;
  Make({BindingFor("a")});
  const std::string path = root / "a.json";
  const std::string base = EnvelopeJson(1, SecretFor("a", 1), At(kHour));
  const struct {
    const char* name;
    std::function<void()> make;
    const char* error;
  } cases[] = {
      {"missing", [] {}, kFileUnavailable},
      {"group-writable", [&] { Put("a", 1, kHour, 0660); },
       "credential unavailable: credential file is writable by group or others"},
      {"other-writable", [&] { Put("a", 1, kHour, 0602); },
       "credential unavailable: credential file is writable by group or others"},
      {"malformed", [&] { WriteFile(path, "{"); }, "credential unavailable: invalid envelope"},
      {"directory", [&] { std::filesystem::create_directory(path); }, kFileUnavailable},
      {"fifo", [&] { mkfifo(path.c_str(), 0600); }, kFileUnavailable},
      {"16385 bytes", [&] { WriteFile(path, base + std::string(16385 - base.size(), ' ')); },
       kFileUnavailable},
      {"absolute link out of the root", [&] { symlink((outside / "a.json").c_str(), path.c_str()); },
       kFileUnavailable},
      {"relative link out of the root",
       [&] { symlink(("../" + std::filesystem::path(outside.path()).filename().string() +
                      "/a.json").c_str(),
                     path.c_str()); },
       kFileUnavailable},
      {"magic link", [&] { symlink("/proc/self/fd/0", path.c_str()); }, kFileUnavailable},
  };
  WriteFile(outside / "a.json", base);
  for (const auto& c : cases) {
    std::filesystem::remove_all(path);
    Put("a", 1);
    ASSERT_FALSE(Reload()) << c.name;
    std::filesystem::remove_all(path);
    c.make();
    log.Clear();
    EXPECT_EQ(Reload().text(), std::string(c.error) + ": binding a") << c.name;
    EXPECT_EQ(HeaderOf("a"), "credential unavailable: credential is unavailable") << c.name;
    EXPECT_EQ(log.Events().front(), reloadEvent("a", 0, "unavailable")) << c.name;
  }
}

TEST_F(ReloadTest, FileOfExactlyTheLimitIsRead) {
  Make({BindingFor("a")});
  const std::string base = EnvelopeJson(1, SecretFor("a", 1), At(kHour));
  WriteFile(root / "a.json", base + std::string(16384 - base.size(), '\n'));
  EXPECT_FALSE(Reload());
  EXPECT_EQ(HeaderOf("a"), Served("a", 1));
}

// A sparse file reporting the largest size passes the regular-file and mode
// checks; only the bounded read stands between it and the parser.
TEST_F(ReloadTest, FileReportingTheLargestSizeIsUnavailable) {
  HugeFileDir huge;
  if (std::string why = huge.Make("a.json"); !why.empty()) GTEST_SKIP() << why;
  ASSERT_FALSE(NewStore(ConfigFor(huge.path(), {BindingFor("a")}), clock, log.logger(), &store));
  EXPECT_EQ(Reload().text(), std::string(kFileUnavailable) + ": binding a");
  EXPECT_EQ(log.Events().front(), reloadEvent("a", 0, "unavailable"));
}

TEST_F(ReloadTest, LinksThatStayInsideTheRootAreFollowed) {
  // The layout secret-delivery tools use: each visible name a relative link
  // through a "..data" link into a versioned subdirectory.
  std::filesystem::create_directory(root / "..v1");
  WriteFile(root / "..v1/a.json", EnvelopeJson(1, SecretFor("a", 1), At(kHour)));
  std::filesystem::create_directory_symlink("..v1", root / "..data");
  std::filesystem::create_symlink("..data/a.json", root / "a.json");
  Make({BindingFor("a")});
  EXPECT_FALSE(Reload());
  EXPECT_EQ(HeaderOf("a"), Served("a", 1));
}

// The configured root is a link; the directory behind it is swapped.
class SwappedRootTest : public StoreFixture {
 protected:
  void SetUp() override {
    link = root / "current";
    first = root / "first";
    second = root / "second";
    std::filesystem::create_directory(first);
    std::filesystem::create_directory(second);
    chmod(first.c_str(), 0700);
    chmod(second.c_str(), 0700);
    WriteFile(first + "/a.json", EnvelopeJson(1, SecretFor("a", 1), At(kHour)));
    WriteFile(first + "/b.json", EnvelopeJson(1, SecretFor("b", 1), At(kHour)));
    WriteFile(second + "/a.json", EnvelopeJson(2, SecretFor("a", 2), At(kHour)));
    WriteFile(second + "/b.json", EnvelopeJson(2, SecretFor("b", 2), At(kHour)));
    pointAt(first);
    const Error err = NewStore(ConfigFor(link, {BindingFor("a"), BindingFor("b")}), clock,
                               log.logger(), &store, StoreOptions{});
    ASSERT_FALSE(err) << err.text();
    ASSERT_FALSE(Reload());
    log.Clear();
  }
  void pointAt(const std::string& target) {
    std::filesystem::remove(link + ".new");
    std::filesystem::create_directory_symlink(target, link + ".new");
    std::filesystem::rename(link + ".new", link);
  }
  std::string link, first, second;
};

TEST_F(SwappedRootTest, SafeDirectoryIsReopened) {
  pointAt(second);
  EXPECT_FALSE(Reload());
  EXPECT_EQ(HeaderOf("a"), Served("a", 2));
  EXPECT_EQ(log.Events().front(), R"("level":"INFO","msg":"credential_root","outcome":"reopened")");
  log.Clear();
  EXPECT_FALSE(Reload());  // same directory: no second reopen
  EXPECT_EQ(log.Events().front(), reloadEvent("a", 2, "accepted"));
}

TEST_F(SwappedRootTest, UnsafeDirectoryRemovesEveryEntryAndKeepsTheOldHandle) {
  chmod(second.c_str(), 0777);
  pointAt(second);
  const Error err = Reload();
  EXPECT_EQ(err.text(),
            "credential unavailable: credential root ownership or permissions are unsafe");
  EXPECT_EQ(HeaderOf("a"), "credential unavailable: credential is unavailable");
  EXPECT_EQ(HeaderOf("b"), "credential unavailable: credential is unavailable");
  EXPECT_THAT(log.Events(), ElementsAre(reloadEvent("a", 0, "unavailable"),
                                        reloadEvent("b", 0, "unavailable")));
  // With the path gone, the pass reads through the handle it kept.
  std::filesystem::remove(link);
  EXPECT_FALSE(Reload());
  EXPECT_EQ(HeaderOf("a"), Served("a", 1));
}

TEST_F(SwappedRootTest, PathNamingAFileFailsTheRoot) {
  std::filesystem::remove(link);
  WriteFile(link, "x");
  EXPECT_EQ(Reload().text(), "credential unavailable: credential root is unavailable");
  EXPECT_EQ(HeaderOf("a"), "credential unavailable: credential is unavailable");
}

}  // namespace
}  // namespace morv::testing
