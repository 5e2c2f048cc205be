// Construction, lookups, usability and status reports.
#include <gmock/gmock.h>
#include <sys/stat.h>

#include "credentials/store_fixture.h"

namespace morv::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr const char* kUnavailable = "credential unavailable: credential is unavailable";
constexpr const char* kExpired = "credential expired: deadline reached";
constexpr const char* kMismatch = "credential binding error: binding does not match destination";

using NewStoreTest = StoreFixture;

TEST_F(NewStoreTest, Failures) {
  TempDir unsafe;
  chmod(unsafe.path().c_str(), 0777);
  TempDir holder;
  WriteFile(holder / "file", "x");
  const struct {
    Config cfg;
    bool withClock;
    const char* error;
    const Sentinel* kind;
  } cases[] = {
      {ConfigFor(root.path(), {}), true, "credential binding error: invalid configuration",
       &ErrBinding},
      {ConfigFor(root.path(), {BindingFor("a")}), false, "credential binding error: missing clock",
       &ErrBinding},
      {ConfigFor(root / "missing", {BindingFor("a")}), true,
       "credential unavailable: credential root is unavailable", &ErrUnavailable},
      {ConfigFor(holder / "file", {BindingFor("a")}), true,
       "credential unavailable: credential root is unavailable", &ErrUnavailable},
      {ConfigFor(unsafe.path(), {BindingFor("a")}), true,
       "credential unavailable: credential root ownership or permissions are unsafe",
       &ErrUnavailable},
  };
  for (const auto& c : cases) {
    std::unique_ptr<Store> made;
    const Error err =
        NewStore(c.cfg, c.withClock ? clock : nullptr, log.logger(), &made, StoreOptions{});
    EXPECT_EQ(err.text(), c.error);
    EXPECT_TRUE(err.Is(*c.kind)) << c.error;
    EXPECT_EQ(made, nullptr);
  }
}

TEST_F(NewStoreTest, StartsEmptyAndNotReady) {
  Put("a", 1);
  Make({BindingFor("a")});
  EXPECT_FALSE(store->Ready());
  EXPECT_TRUE(store->HasBinding("a"));
  EXPECT_EQ(HeaderOf("a"), kUnavailable);
}

using HeaderTest = StoreFixture;

TEST_F(HeaderTest, SchemeAndHeaderName) {
  Binding apiKey = BindingFor("k");
  apiKey.HeaderName = "x-api-key";
  apiKey.HeaderScheme = "";
  Binding bearer = BindingFor("b");
  Binding apikeyScheme = BindingFor("s");
  apikeyScheme.HeaderScheme = "apikey";
  Make({apiKey, bearer, apikeyScheme});
  for (const char* id : {"k", "b", "s"}) Put(id, 1);
  ASSERT_FALSE(Reload());
  EXPECT_EQ(HeaderOf("k"), "x-api-key: " + SecretFor("k", 1));
  EXPECT_EQ(HeaderOf("b"), "authorization: Bearer " + SecretFor("b", 1));
  EXPECT_EQ(HeaderOf("s"), "authorization: apikey " + SecretFor("s", 1));
}

TEST_F(HeaderTest, DestinationMustMatchExactly) {
  Make({BindingFor("a")});
  Put("a", 1);
  ASSERT_FALSE(Reload());
  log.Clear();
  const struct {
    const char* id;
    Identity destination;
  } cases[] = {
      {"a", {"a-svc", "Default", "default"}},
      {"a", {"A-svc", "default", "default"}},
      {"a", {"a-svc", "default", "other"}},
      {"a", {"a-svc", "", ""}},
      {"A", {"a-svc", "default", "default"}},
      {"unknown", {"a-svc", "default", "default"}},
  };
  for (const auto& c : cases) {
    std::string name = "stale", value = "stale";
    const Error err = store->Header(c.id, c.destination, &name, &value);
    EXPECT_EQ(err.text(), kMismatch) << c.id;
    EXPECT_TRUE(err.Is(ErrBinding));
    EXPECT_EQ(name + value, "");
  }
  EXPECT_THAT(log.Lines(), IsEmpty());  // no status event for a mismatch
  EXPECT_FALSE(store->HasBinding("unknown"));
  EXPECT_FALSE(store->HasBinding("A"));
}

TEST_F(HeaderTest, ClosedStore) {
  Make({BindingFor("a")});
  Put("a", 1);
  ASSERT_FALSE(Reload());
  ASSERT_TRUE(store->Ready());
  EXPECT_FALSE(store->Close());
  EXPECT_FALSE(store->Close());
  EXPECT_EQ(HeaderOf("a"), "credential unavailable: store is closed");
  EXPECT_TRUE(store->HasBinding("a"));
  EXPECT_FALSE(store->Ready());
  EXPECT_EQ(Reload().text(), "credential unavailable: store is closed");
}

TEST_F(HeaderTest, ReadyAfterFirstPassEvenWhenEveryBindingFailed) {
  Make({BindingFor("a"), BindingFor("b")});
  EXPECT_FALSE(store->Ready());
  EXPECT_TRUE(Reload());
  EXPECT_TRUE(store->Ready());
}

TEST_F(HeaderTest, StopsThirtySecondsBeforeTheDeadline) {
  Make({BindingFor("a")});
  Put("a", 1, 31 * kSecond);
  ASSERT_FALSE(Reload());
  EXPECT_EQ(HeaderOf("a"), Served("a", 1));
  clock->Advance(kSecond - 1);
  EXPECT_EQ(HeaderOf("a"), Served("a", 1));
  clock->Advance(1);
  EXPECT_EQ(HeaderOf("a"), kExpired);
  std::string name, value;
  EXPECT_TRUE(store->Header("a", BindingFor("a").identity, &name, &value).Is(ErrExpired));
}

TEST_F(HeaderTest, ExpiryEarlierThanRotationDeadlineBounds) {
  Make({BindingFor("a")});
  WriteFile(root / "a.json", EnvelopeJson(1, SecretFor("a", 1), At(kHour), At(40 * kSecond)));
  ASSERT_FALSE(Reload());
  clock->Advance(9 * kSecond);
  EXPECT_EQ(HeaderOf("a"), Served("a", 1));
  clock->Advance(kSecond);
  EXPECT_EQ(HeaderOf("a"), kExpired);
}

TEST_F(HeaderTest, MonotonicLimitHoldsWhenWallClockIsSetBack) {
  Make({BindingFor("a")});
  Put("a", 1, 100 * kSecond);  // accepted at monotonic 0: limit 70 s
  ASSERT_FALSE(Reload());
  clock->SetWall(Add(kStart, -kHour));
  clock->SetMonotonic(70 * kSecond - 1);
  EXPECT_EQ(HeaderOf("a"), Served("a", 1));
  clock->SetMonotonic(70 * kSecond);
  EXPECT_EQ(HeaderOf("a"), kExpired);
}

TEST_F(HeaderTest, NegativeMonotonicReadingIsExpired) {
  Make({BindingFor("a")});
  Put("a", 1);
  ASSERT_FALSE(Reload());
  clock->SetMonotonic(-1);
  EXPECT_EQ(HeaderOf("a"), kExpired);
}

TEST_F(HeaderTest, StatusReportsAreRateLimitedPerBinding) {
  Make({BindingFor("a"), BindingFor("b")});
  // 89.9 s remain after the margin.
  WriteFile(root / "a.json",
            EnvelopeJson(1, SecretFor("a", 1), At(30 * kSecond + 89'900 * kMillisecond)));
  Put("b", 1);
  ASSERT_FALSE(Reload());
  EXPECT_THAT(log.Events(),
              ElementsAre(R"("level":"INFO","msg":"credential_reload","binding_id":"a","kv_version":1,"outcome":"accepted")",
                          R"("level":"INFO","msg":"credential_status","binding_id":"a","usable":true,"remaining_seconds":89)",
                          R"("level":"INFO","msg":"credential_reload","binding_id":"b","kv_version":1,"outcome":"accepted")",
                          R"("level":"INFO","msg":"credential_status","binding_id":"b","usable":true,"remaining_seconds":3570)"));
  log.Clear();
  clock->Advance(30 * kSecond - 1);
  EXPECT_EQ(HeaderOf("a"), Served("a", 1));
  EXPECT_THAT(log.Lines(), IsEmpty());
  clock->Advance(1);
  EXPECT_EQ(HeaderOf("a"), Served("a", 1));
  EXPECT_EQ(HeaderOf("a"), Served("a", 1));
  clock->Advance(60 * kSecond);
  EXPECT_EQ(HeaderOf("a"), kExpired);
  EXPECT_THAT(log.Events(),
              ElementsAre(R"("level":"INFO","msg":"credential_status","binding_id":"a","usable":true,"remaining_seconds":59)",
                          R"("level":"INFO","msg":"credential_status","binding_id":"a","usable":false,"remaining_seconds":0)"));
  log.Clear();
  // A monotonic clock that went back suppresses the report too.
  clock->SetMonotonic(0);
  EXPECT_EQ(HeaderOf("a"), kExpired);
  EXPECT_THAT(log.Lines(), IsEmpty());
}

TEST_F(HeaderTest, MissingEntryReportsNotUsable) {
  Make({BindingFor("a")});
  EXPECT_EQ(HeaderOf("a"), kUnavailable);
  EXPECT_THAT(log.Events(),
              ElementsAre(R"("level":"INFO","msg":"credential_status","binding_id":"a","usable":false,"remaining_seconds":0)"));
}

}  // namespace
}  // namespace morv::testing
