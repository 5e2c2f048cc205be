// Construction, lookups, usability and status reports.
#include <sys/stat.h>

#include <algorithm>

#include <gmock/gmock.h>

#include "credentials/store_fixture.h"

namespace morv::credentials::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// HeaderOf folds a lookup into one string, either "name: value" or the error text, so these texts
// are compared directly with its result. They must match the store's wording exactly.
constexpr const char* kUnavailable = "credential unavailable: credential is unavailable";
constexpr const char* kExpired = "credential expired: deadline reached";
constexpr const char* kMismatch = "credential binding error: binding does not match destination";

using NewStoreTest = StoreFixture;

// Each case must fail with its exact text and error kind and hand out no store. The texts separate
// a root that can't be used at all from one that exists but has unsafe permissions.
TEST_F(NewStoreTest, Failures) {
  TempDir unsafe;
  // Set with chmod, because the mode passed when a directory is created is reduced by the umask
  // and might not end up writable by everyone.
  chmod(unsafe.path().c_str(), 0777);
  TempDir holder;
  // A regular file used as the root gives the same error as a missing path.
  WriteFile(holder / "file", "x");
  const struct {
    config::Config cfg;
    // False passes a null clock, which must come back as a binding error instead of a store.
    bool with_clock;
    const char* error;
    const base::Sentinel* kind;
  } cases[] = {
      {ConfigFor(root_.path(), {}), true, "credential binding error: invalid configuration",
       &config::kErrBinding},
      {ConfigFor(root_.path(), {BindingFor("a")}), false, "credential binding error: missing clock",
       &config::kErrBinding},
      {ConfigFor(root_ / "missing", {BindingFor("a")}), true,
       "credential unavailable: credential root is unavailable", &kErrUnavailable},
      {ConfigFor(holder / "file", {BindingFor("a")}), true,
       "credential unavailable: credential root is unavailable", &kErrUnavailable},
      {ConfigFor(unsafe.path(), {BindingFor("a")}), true,
       "credential unavailable: credential root ownership or permissions are unsafe",
       &kErrUnavailable},
  };
  for (const auto& c : cases) {
    // Declared inside the loop so that a store made by one case can't hide or cause a failure in
    // the next.
    std::unique_ptr<Store> made;
    const base::Error err =
        NewStore(c.cfg, c.with_clock ? clock_ : nullptr, log_.logger(), &made, StoreOptions{});
    EXPECT_EQ(err.text(), c.error);
    EXPECT_TRUE(err.Is(*c.kind)) << c.error;
    EXPECT_EQ(made, nullptr);
  }
}

// The file is in place before the store is made, yet the lookup finds nothing: construction reads
// no credentials, and only a pass fills the entries. HasBinding answers from the configuration, so
// it is already true.
TEST_F(NewStoreTest, StartsEmptyAndNotReady) {
  Put("a", 1);
  Make({BindingFor("a")});
  EXPECT_FALSE(store_->Ready());
  EXPECT_TRUE(store_->HasBinding("a"));
  EXPECT_EQ(HeaderOf("a"), kUnavailable);
}

using HeaderTest = StoreFixture;

// A scheme is put before the secret with one space, in the case it was configured; with an empty
// scheme the value is the bare secret.
TEST_F(HeaderTest, SchemeAndHeaderName) {
  config::Binding api_key = BindingFor("k");
  api_key.header_name = "x-api-key";
  api_key.header_scheme = "";
  config::Binding bearer = BindingFor("b");
  config::Binding apikey_scheme = BindingFor("s");
  apikey_scheme.header_scheme = "apikey";
  Make({api_key, bearer, apikey_scheme});
  for (const char* id : {"k", "b", "s"}) Put(id, 1);
  // An error tests as true, so ASSERT_FALSE here means the pass reported none.
  ASSERT_FALSE(Reload());
  EXPECT_EQ(HeaderOf("k"), "x-api-key: " + SecretFor("k", 1));
  EXPECT_EQ(HeaderOf("b"), "authorization: Bearer " + SecretFor("b", 1));
  EXPECT_EQ(HeaderOf("s"), "authorization: apikey " + SecretFor("s", 1));
}

// The answer is framed with the record around the header value, which the
// lookup shows inside it; the frame learns the value's size, not its bytes.
// A new generation is framed anew.
TEST_F(HeaderTest, AnswerFramedAroundTheValue) {
  std::vector<std::pair<std::string, size_t>> framed;
  config::Binding binding = BindingFor("k");
  binding.header_name = "x-api-key";
  binding.header_scheme = "";
  Make({binding, BindingFor("b")}, {.answer_framing = [&](std::string_view name, size_t size) {
         framed.emplace_back(name, size);
         return AnswerFrame{"<" + std::string(name) + ":" + std::to_string(size) + ">", "</>"};
       }});
  Put("k", 1);
  Put("b", 1);
  ASSERT_FALSE(Reload());
  for (const auto& [id, value] : {std::pair<std::string, std::string>{"k", SecretFor("k", 1)},
                                  {"b", "Bearer " + SecretFor("b", 1)}}) {
    ServedHeader served;
    ASSERT_FALSE(store_->Header(id, BindingFor(id).identity, &served)) << id;
    const std::string name(served.name);
    // For "k" the expected answer is "<x-api-key:N>", the bare secret, then "</>", where N is the
    // secret's length. For "b" the length also counts the "Bearer " prefix.
    EXPECT_EQ(served.answer, "<" + name + ":" + std::to_string(value.size()) + ">" + value + "</>");
    EXPECT_EQ(served.value, value);
    // Compares addresses, not text: the value must be a view into the answer's own bytes, not a
    // second copy of the secret.
    EXPECT_EQ(served.value.data(), served.answer.data() + served.answer.find(value));
  }
  Put("k", 2);
  ASSERT_FALSE(Reload());
  EXPECT_NE(std::find(framed.begin(), framed.end(),
                      std::pair(std::string("x-api-key"), SecretFor("k", 2).size())),
            framed.end());
  EXPECT_EQ(HeaderOf("k"), "x-api-key: " + SecretFor("k", 2));
}

// Matching is case-sensitive in the id and the destination, and an empty field is not a wildcard.
// An unknown id gets the same text as a wrong destination, so the answer doesn't tell which ids
// exist.
TEST_F(HeaderTest, DestinationMustMatchExactly) {
  Make({BindingFor("a")});
  Put("a", 1);
  ASSERT_FALSE(Reload());
  // Drops the lines logged by the pass, so the emptiness check below covers only the refused
  // lookups.
  log_.Clear();
  const struct {
    const char* id;
    config::Identity destination;
  } cases[] = {
      {"a", {"a-svc", "Default", "default"}}, {"a", {"A-svc", "default", "default"}},
      {"a", {"a-svc", "default", "other"}},   {"a", {"a-svc", "", ""}},
      {"A", {"a-svc", "default", "default"}}, {"unknown", {"a-svc", "default", "default"}},
  };
  for (const auto& c : cases) {
    // Filled beforehand to show that a failed lookup clears the views, so a caller can't go on
    // using an earlier answer.
    ServedHeader served{.hold = nullptr, .name = "stale", .value = "stale", .answer = "stale"};
    const base::Error err = store_->Header(c.id, c.destination, &served);
    EXPECT_EQ(err.text(), kMismatch) << c.id;
    EXPECT_TRUE(err.Is(config::kErrBinding));
    EXPECT_EQ(std::string(served.name) + std::string(served.value) + std::string(served.answer),
              "");
  }
  EXPECT_THAT(log_.Lines(), IsEmpty());  // no status event for a mismatch
  EXPECT_FALSE(store_->HasBinding("unknown"));
  EXPECT_FALSE(store_->HasBinding("A"));
}

// Closing twice is not an error. Afterwards lookups and passes are refused with the same text and
// Ready turns false, while HasBinding still answers from the configuration.
TEST_F(HeaderTest, ClosedStore) {
  Make({BindingFor("a")});
  Put("a", 1);
  ASSERT_FALSE(Reload());
  ASSERT_TRUE(store_->Ready());
  EXPECT_FALSE(store_->Close());
  EXPECT_FALSE(store_->Close());
  EXPECT_EQ(HeaderOf("a"), "credential unavailable: store is closed");
  EXPECT_TRUE(store_->HasBinding("a"));
  EXPECT_FALSE(store_->Ready());
  EXPECT_EQ(Reload().text(), "credential unavailable: store is closed");
}

// No file is written, so the pass returns an error. Ready still turns true: it tells that a pass
// has run, not that a credential can be served.
TEST_F(HeaderTest, ReadyAfterFirstPassEvenWhenEveryBindingFailed) {
  Make({BindingFor("a"), BindingFor("b")});
  EXPECT_FALSE(store_->Ready());
  EXPECT_TRUE(Reload());
  EXPECT_TRUE(store_->Ready());
}

// A deadline 31 s away less the 30 s margin leaves 1 s of use. The limit is exclusive: one tick
// before 1 s the header is served, at exactly 1 s it is expired.
TEST_F(HeaderTest, StopsThirtySecondsBeforeTheDeadline) {
  Make({BindingFor("a")});
  Put("a", 1, 31 * base::kSecond);
  ASSERT_FALSE(Reload());
  EXPECT_EQ(HeaderOf("a"), Served("a", 1));
  clock_->Advance(base::kSecond - 1);
  EXPECT_EQ(HeaderOf("a"), Served("a", 1));
  clock_->Advance(1);
  EXPECT_EQ(HeaderOf("a"), kExpired);
  ServedHeader served;
  EXPECT_TRUE(store_->Header("a", BindingFor("a").identity, &served).Is(kErrExpired));
}

// The earlier of the two times counts: expiry at 40 s less the 30 s margin gives 10 s, although
// the other deadline is an hour away. Hence served at 9 s and expired at 10 s.
TEST_F(HeaderTest, ExpiryEarlierThanRotationDeadlineBounds) {
  Make({BindingFor("a")});
  WriteFile(root_ / "a.json",
            EnvelopeJson(1, SecretFor("a", 1), At(base::kHour), At(40 * base::kSecond)));
  ASSERT_FALSE(Reload());
  clock_->Advance(9 * base::kSecond);
  EXPECT_EQ(HeaderOf("a"), Served("a", 1));
  clock_->Advance(base::kSecond);
  EXPECT_EQ(HeaderOf("a"), kExpired);
}

TEST_F(HeaderTest, MonotonicLimitHoldsWhenWallClockIsSetBack) {
  Make({BindingFor("a")});
  Put("a", 1, 100 * base::kSecond);  // accepted at monotonic 0: limit 70 s
  ASSERT_FALSE(Reload());
  // By the wall clock alone the credential would now have over an hour left, so only the monotonic
  // limit can end it at 70 s.
  clock_->SetWall(base::Add(kStart, -base::kHour));
  clock_->SetMonotonic(70 * base::kSecond - 1);
  EXPECT_EQ(HeaderOf("a"), Served("a", 1));
  clock_->SetMonotonic(70 * base::kSecond);
  EXPECT_EQ(HeaderOf("a"), kExpired);
}

// A reading of -1 lies below any limit and would pass a plain comparison, so it has to be refused
// explicitly.
TEST_F(HeaderTest, NegativeMonotonicReadingIsExpired) {
  Make({BindingFor("a")});
  Put("a", 1);
  ASSERT_FALSE(Reload());
  clock_->SetMonotonic(-1);
  EXPECT_EQ(HeaderOf("a"), kExpired);
}

// The report made when a credential is accepted starts the 30 s interval, so lookups stay silent
// until it has passed. Remaining seconds are rounded down: 89.9 s is logged as 89, and 59.9 s as
// 59 half a minute later.
TEST_F(HeaderTest, StatusReportsAreRateLimitedPerBinding) {
  Make({BindingFor("a"), BindingFor("b")});
  // 89.9 s remain after the margin.
  WriteFile(root_ / "a.json", EnvelopeJson(1, SecretFor("a", 1),
                                           At(30 * base::kSecond + 89'900 * base::kMillisecond)));
  Put("b", 1);
  ASSERT_FALSE(Reload());
  EXPECT_THAT(
      log_.Events(),
      ElementsAre(
          R"("level":"INFO","msg":"credential_reload","binding_id":"a","kv_version":1,"outcome":"accepted")",
          R"("level":"INFO","msg":"credential_status","binding_id":"a","usable":true,"remaining_seconds":89)",
          R"("level":"INFO","msg":"credential_reload","binding_id":"b","kv_version":1,"outcome":"accepted")",
          R"("level":"INFO","msg":"credential_status","binding_id":"b","usable":true,"remaining_seconds":3570)"));
  log_.Clear();
  clock_->Advance(30 * base::kSecond - 1);
  EXPECT_EQ(HeaderOf("a"), Served("a", 1));
  EXPECT_THAT(log_.Lines(), IsEmpty());
  clock_->Advance(1);
  EXPECT_EQ(HeaderOf("a"), Served("a", 1));
  // A second lookup at the same instant adds no line, because the one before it has just reported.
  EXPECT_EQ(HeaderOf("a"), Served("a", 1));
  // Now 90 s after acceptance, past the 89.9 s of use, and a full interval after the last report.
  // The lookup therefore logs again, with the remaining time held at 0 instead of going negative.
  clock_->Advance(60 * base::kSecond);
  EXPECT_EQ(HeaderOf("a"), kExpired);
  EXPECT_THAT(
      log_.Events(),
      ElementsAre(
          R"("level":"INFO","msg":"credential_status","binding_id":"a","usable":true,"remaining_seconds":59)",
          R"("level":"INFO","msg":"credential_status","binding_id":"a","usable":false,"remaining_seconds":0)"));
  log_.Clear();
  // A monotonic clock that went back suppresses the report too.
  clock_->SetMonotonic(0);
  // At reading 0 the monotonic limit is no longer reached, yet the lookup still refuses the
  // credential.
  EXPECT_EQ(HeaderOf("a"), kExpired);
  EXPECT_THAT(log_.Lines(), IsEmpty());
}

// No pass has run, so there is no entry and no reload line. With no earlier report to limit it,
// the first lookup logs the status at once.
TEST_F(HeaderTest, MissingEntryReportsNotUsable) {
  Make({BindingFor("a")});
  EXPECT_EQ(HeaderOf("a"), kUnavailable);
  EXPECT_THAT(
      log_.Events(),
      ElementsAre(
          R"("level":"INFO","msg":"credential_status","binding_id":"a","usable":false,"remaining_seconds":0)"));
}

}  // namespace
}  // namespace morv::credentials::testing
