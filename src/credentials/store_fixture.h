// GoogleTest fixture for the store's tests: a temporary credential root, a
// fake clock, a captured logger, and checks that no credential value ever
// reaches a log line or an error text.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "credentials/store.h"
#include "credentials/store_testing.h"

namespace morv::testing {

class StoreFixture : public ::testing::Test {
 protected:
  void TearDown() override {
    for (const std::string& line : log.Lines()) {
      EXPECT_EQ(line.find(kSecretMarker), std::string::npos) << "secret in log: " << line;
    }
  }

  // Creates the store over root with the bindings.
  void Make(std::vector<Binding> bindings, StoreOptions options = {}) {
    bindings_ = bindings;
    const Error err = NewStore(ConfigFor(root.path(), std::move(bindings)), clock, log.logger(),
                               &store, options);
    ASSERT_FALSE(err) << err.text();
  }

  // Writes the binding's envelope with its distinctive secret, a rotation
  // deadline at kStart + deadline, and the mode.
  void Put(std::string_view id, int64_t kvVersion, Duration deadline = kHour,
           mode_t mode = 0600) {
    WriteFile(root / (std::string(id) + ".json"),
              EnvelopeJson(kvVersion, SecretFor(id, kvVersion), At(deadline)), mode);
  }

  // Reload, checked for secrets in its error text.
  Error Reload() { return Checked(store->Reload()); }

  // The header value for the binding's own destination, or the error text.
  std::string HeaderOf(std::string_view id) {
    Identity destination{std::string(id) + "-svc", "default", "default"};
    for (const Binding& b : bindings_) {
      if (b.ID == id) destination = b.identity;
    }
    std::string name, value;
    const Error err = Checked(store->Header(id, destination, &name, &value));
    if (err) {
      EXPECT_TRUE(name.empty() && value.empty());
      return err.text();
    }
    return name + ": " + value;
  }

  // The header a loaded binding of BindingFor(id) serves.
  static std::string Served(std::string_view id, int64_t kvVersion) {
    return "authorization: Bearer " + SecretFor(id, kvVersion);
  }

  Error Checked(Error err) {
    EXPECT_EQ(err.text().find(kSecretMarker), std::string::npos) << "secret in error";
    return err;
  }

  TempDir root;
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  LogCapture log;
  std::unique_ptr<Store> store;

 private:
  std::vector<Binding> bindings_;
};

}  // namespace morv::testing
