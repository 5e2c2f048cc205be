// A new configuration applied to a running store: what each binding keeps,
// what is read before the swap, and refusals that change nothing.
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include <gmock/gmock.h>

#include "credentials/store_fixture.h"

namespace morv::credentials::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

constexpr const char* kMismatch = "credential binding error: binding does not match destination";

// Tests apply a second configuration through these helpers after Make and Reload have set up a
// first one, then compare what lookups, statistics and the log show.
class ApplyConfigTest : public StoreFixture {
 protected:
  // Applies the bindings over root (root_ by default); the error text or "".
  std::string Apply(std::vector<config::Binding> bindings, const std::string& root = "") {
    // An empty root stands for root_, so a case only names a root when it moves it. The error
    // passes through Checked, which fails the test if a secret appears in its text.
    return Checked(
               store_->ApplyConfig(
                   ConfigFor(root.empty() ? root_.path() : root, std::move(bindings)), &changes_))
        .text();
  }
  // The destination comes from the binding passed in. The fixture's HeaderOf looks it up in the
  // list recorded by Make, which Apply does not update, so it would use a stale identity after a
  // change.
  std::string Header(std::string_view id, const config::Binding& as) {
    ServedHeader served;
    const base::Error err = Checked(store_->Header(id, as.identity, &served));
    return err ? err.text() : std::string(served.name) + ": " + std::string(served.value);
  }
  // IDs stay in the order Stats reports them, which lets a test check that the order follows the
  // newly applied configuration.
  std::vector<std::string> StatsIds() {
    std::vector<std::string> ids;
    for (const BindingStats& b : store_->Stats().bindings) ids.push_back(b.id);
    return ids;
  }

  ConfigChanges changes_;
};

TEST_F(ApplyConfigTest, KeepsUnchangedBindingsReadsTheRestBeforeTheSwapAndDropsTheRemoved) {
  config::Binding kept = BindingFor("kept"), scheme = BindingFor("scheme"),
                  moved = BindingFor("moved"), gone = BindingFor("gone");
  Make({kept, scheme, moved, gone});
  Put("kept", 1, 100 * base::kSecond);  // limit: monotonic 70 s
  // Version 5 gives the guards a high mark: the file that "moved" switches to holds version 2,
  // which the old guard would reject as a rollback.
  for (const char* id : {"scheme", "moved", "gone"}) Put(id, 5);
  ASSERT_FALSE(Reload());
  // Clearing here leaves only the events of the coming Apply, so the first Reload's lines cannot
  // be counted as reads of the swap.
  log_.Clear();

  // The kept binding's file goes: it is not read again, so it still serves,
  // with its first monotonic limit.
  std::filesystem::remove(root_ / "kept.json");
  // Admit copies the scheme into the stored answer, so a new scheme needs a new entry built from
  // the file even though the secret is the same.
  scheme.header_scheme = "apikey";
  moved.file = "moved-2.json";  // at a lower version: a new file, a new guard
  WriteFile(root_ / "moved-2.json", EnvelopeJson(2, SecretFor("moved", 2), At(base::kHour)));
  const config::Binding added = BindingFor("added");
  Put("added", 1);
  clock_->SetMonotonic(10 * base::kSecond);
  // The list leaves out "gone", brings in "added" and reorders the rest, so one call covers every
  // kind of change.
  ASSERT_EQ(Apply({added, moved, kept, scheme}), "");

  EXPECT_EQ(changes_, (ConfigChanges{.added = 1, .removed = 1, .changed = 2, .unchanged = 1}));
  EXPECT_EQ(Header("kept", kept), Served("kept", 1));
  EXPECT_EQ(Header("scheme", scheme), "authorization: apikey " + SecretFor("scheme", 5));
  EXPECT_EQ(Header("moved", moved), Served("moved", 2));
  EXPECT_EQ(Header("added", added), Served("added", 1));
  // A removed ID gets the binding error, not the "unavailable" one that a configured binding
  // without a credential gives.
  EXPECT_EQ(Header("gone", gone), kMismatch);
  EXPECT_FALSE(store_->HasBinding("gone"));
  EXPECT_THAT(StatsIds(), ElementsAre("added", "moved", "kept", "scheme"));
  // One credential_reload line is logged per binding read, so exactly three matches, in any order,
  // prove that "kept" was not read.
  std::vector<std::string> read;
  for (const std::string& event : log_.Events()) {
    if (event.find("credential_reload") != std::string::npos) read.push_back(event);
  }
  EXPECT_THAT(read, UnorderedElementsAre(::testing::HasSubstr("\"added\""),
                                         ::testing::HasSubstr("\"moved\""),
                                         ::testing::HasSubstr("\"scheme\"")));
  // A changed binding's reload counts carry on under its ID.
  for (const BindingStats& b : store_->Stats().bindings) {
    if (b.id == "scheme") {
      // One acceptance comes from the first Reload and one from Apply; a count restarted at the
      // swap would be 1.
      EXPECT_EQ(b.reloads[static_cast<size_t>(ReloadOutcome::kAccepted)], 2u);
    }
  }
  // Reaching the limit exactly already counts as expired. The limit is the one set at the first
  // load, not one worked out again when the configuration was applied at 10 s.
  clock_->SetMonotonic(70 * base::kSecond);
  EXPECT_EQ(Header("kept", kept), "credential expired: deadline reached");
}

TEST_F(ApplyConfigTest, ChangedBindingOnTheSameFileKeepsItsGuard) {
  config::Binding b = BindingFor("b");
  Make({b});
  Put("b", 5);
  ASSERT_FALSE(Reload());
  // The guard stands at 5 after the first load, so 4 is a rollback if the guard survives the
  // change and would be accepted if it did not.
  Put("b", 4);
  // Changing the identity makes the binding a changed one, which forces a read, while its file
  // stays the same.
  b.identity.partition = "other";
  // A rejected credential does not refuse the configuration: Apply succeeds and the binding is
  // left with nothing to serve, not even version 5.
  ASSERT_EQ(Apply({b}), "");
  EXPECT_EQ(Header("b", b), "credential unavailable: credential is unavailable");
  EXPECT_THAT(log_.Events(), ::testing::Contains(::testing::HasSubstr("kv_version_rollback")));
}

TEST_F(ApplyConfigTest, RefusedConfigurationChangesNothing) {
  const config::Binding a = BindingFor("a");
  Make({a});
  Put("a", 1);
  ASSERT_FALSE(Reload());
  TempDir unsafe;
  chmod(unsafe.path().c_str(), 0777);
  config::Binding other = BindingFor("b");
  // The IDs differ but the destination is shared, which is enough for the pair to be refused as
  // duplicates.
  other.identity = a.identity;
  const struct {
    std::vector<config::Binding> bindings;
    std::string root;
    const char* error;
  } cases[] = {
      {{}, "", "credential binding error: invalid configuration"},
      {{a, other}, "", "credential binding error: duplicate binding"},
      {{a}, root_ / "missing", "credential unavailable: credential root is unavailable"},
      {{a},
       unsafe.path(),
       "credential unavailable: credential root ownership or permissions are unsafe"},
  };
  for (const auto& c : cases) {
    // Cleared for each case, so the empty log below shows that neither the refusal nor the lookup
    // after it wrote an event.
    log_.Clear();
    EXPECT_EQ(Apply(c.bindings, c.root), c.error);
    EXPECT_EQ(Header("a", a), Served("a", 1));
    EXPECT_THAT(StatsIds(), ElementsAre("a"));
    EXPECT_THAT(log_.Events(), ::testing::IsEmpty());
  }
  // The refused root was not adopted: the files are still read from the old one.
  Put("a", 2);
  EXPECT_FALSE(Reload());
  EXPECT_EQ(Header("a", a), Served("a", 2));
}

TEST_F(ApplyConfigTest, NewRootIsCheckedThenEveryBindingIsReadFromItWithItsGuard) {
  const config::Binding a = BindingFor("a"), b = BindingFor("b");
  Make({a, b});
  Put("a", 1);
  Put("b", 3);
  ASSERT_FALSE(Reload());
  TempDir next;
  // Owner-only permissions let the new root pass the safety check that refuses a 0777 directory.
  chmod(next.path().c_str(), 0700);
  WriteFile(next / "a.json", EnvelopeJson(2, SecretFor("a", 2), At(base::kHour)));
  // For "b" this is a step back from 3 to 2, while "a" moves forward from 1 to 2, so one swap
  // shows both a rejection and an acceptance.
  WriteFile(next / "b.json", EnvelopeJson(2, SecretFor("b", 2), At(base::kHour)));
  log_.Clear();
  ASSERT_EQ(Apply({a, b}, next.path()), "");
  // The counts compare bindings, not file contents: both are unchanged although both files are
  // read again from the new root.
  EXPECT_EQ(changes_, (ConfigChanges{.unchanged = 2}));
  // The root is reported before any binding's result.
  EXPECT_EQ(log_.Events().front(),
            R"("level":"INFO","msg":"credential_root","outcome":"reopened")");
  EXPECT_EQ(Header("a", a), Served("a", 2));
  EXPECT_EQ(Header("b", b), "credential unavailable: credential is unavailable");  // rollback
  // Later passes read the new root too.
  WriteFile(next / "b.json", EnvelopeJson(4, SecretFor("b", 4), At(base::kHour)));
  // Admit returns before updating the guard when it rejects a version, so the guard for "b" is
  // still at 3 and version 4 passes.
  Reload();
  EXPECT_EQ(Header("b", b), Served("b", 4));
}

// A confined process reads only beneath the directories granted at start: a
// root elsewhere, or a link leading elsewhere, is refused; a root beneath
// the granted directory is taken.
TEST_F(ApplyConfigTest, RootOutsideTheKeptDirectoriesIsRefused) {
  const config::Binding a = BindingFor("a");
  Make({a});
  Put("a", 1);
  ASSERT_FALSE(Reload());
  store_->KeepRootsBeneath({root_.path()});
  // Each root made here is sound and holds version 2, so a refusal can only be about location, and
  // an adopted root shows in the served secret.
  const auto make_root = [](const std::filesystem::path& dir) {
    std::filesystem::create_directory(dir);
    chmod(dir.c_str(), 0700);
    WriteFile(dir / "a.json", EnvelopeJson(2, SecretFor("a", 2), At(base::kHour)));
  };
  TempDir elsewhere;
  chmod(elsewhere.path().c_str(), 0700);
  make_root(elsewhere / "creds");
  const std::string refused =
      "credential unavailable: credential root is outside what this process may read: restart "
      "to change the credential root's location";
  EXPECT_EQ(Apply({a}, elsewhere / "creds"), refused);
  // The link's own path lies beneath root_, but its target does not; the refusal shows that the
  // target decides.
  std::filesystem::create_directory_symlink(elsewhere / "creds", root_ / "link");
  EXPECT_EQ(Apply({a}, root_ / "link"), refused);
  EXPECT_EQ(Header("a", a), Served("a", 1));

  make_root(root_ / "v2");
  EXPECT_EQ(Apply({a}, root_ / "v2"), "");
  EXPECT_EQ(Header("a", a), Served("a", 2));
}

TEST_F(ApplyConfigTest, LookupsOfUnchangedBindingsNeverFailWhileSetsAlternate) {
  const config::Binding stay = BindingFor("stay"), flip = BindingFor("flip");
  config::Binding flipped = flip;
  flipped.header_scheme = "apikey";
  Make({stay, flip});
  Put("stay", 1);
  Put("flip", 1);
  // Written up front so that the sets naming "extra" find a valid file. Every file stays at
  // version 1, which the guards accept on each repeated read.
  Put("extra", 1);
  ASSERT_FALSE(Reload());
  std::atomic<bool> done{false};
  std::atomic<int> wrong{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      while (!done.load()) {
        ServedHeader served;
        // Readers only add to an atomic counter; the main thread checks it after the joins.
        if (store_->Header("stay", stay.identity, &served) ||
            served.value != "Bearer " + SecretFor("stay", 1)) {
          ++wrong;
        }
        // The changed binding answers its old or its new form, nothing else.
        const base::Error err = store_->Header("flip", flip.identity, &served);
        if (err || (served.value != "Bearer " + SecretFor("flip", 1) &&
                    served.value != "apikey " + SecretFor("flip", 1))) {
          ++wrong;
        }
        // The result is dropped: the call is there to run Stats alongside the swaps.
        store_->Stats();
      }
    });
  }
  // Even rounds change "flip", add "extra" and reorder the set; odd rounds undo all three, so
  // "stay" also changes position each time.
  for (int i = 0; i < 200; ++i) {
    if (i % 2 == 0) {
      ASSERT_EQ(Apply({flipped, BindingFor("extra"), stay}), "");
    } else {
      ASSERT_EQ(Apply({stay, flip}), "");
    }
  }
  // Must come before the joins, since the readers loop until they see it.
  done = true;
  for (std::thread& r : readers) r.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST_F(ApplyConfigTest, ClosedStoreRefuses) {
  // The configuration is the one the store already has, so being closed is the only ground for
  // refusal.
  Make({BindingFor("a")});
  store_->Close();
  EXPECT_EQ(Apply({BindingFor("a")}), "credential unavailable: store is closed");
}

}  // namespace
}  // namespace morv::credentials::testing
