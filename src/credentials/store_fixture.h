// GoogleTest fixture for the store's tests: a temporary credential root, a
// fake clock, a captured logger, and checks that no credential value ever
// reaches a log line or an error text.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "credentials/store.h"
#include "credentials/store_testing.h"

namespace morv::credentials::testing {

class StoreFixture : public ::testing::Test {
 protected:
  void TearDown() override {
    for (const std::string& line : log_.Lines()) {
      EXPECT_EQ(line.find(kSecretMarker), std::string::npos) << "secret in log: " << line;
    }
  }

  // Creates the store over root with the bindings.
  void Make(std::vector<config::Binding> bindings, StoreOptions options = {}) {
    bindings_ = bindings;
    const base::Error err = NewStore(ConfigFor(root_.path(), std::move(bindings)), clock_,
                                     log_.logger(), &store_, options);
    ASSERT_FALSE(err) << err.text();
  }

  // Writes the binding's envelope with its distinctive secret, a rotation
  // deadline at kStart + deadline, and the mode.
  void Put(std::string_view id, int64_t kv_version, base::Duration deadline = base::kHour,
           mode_t mode = 0600) {
    WriteFile(root_ / (std::string(id) + ".json"),
              EnvelopeJson(kv_version, SecretFor(id, kv_version), At(deadline)), mode);
  }

  // Reload, checked for secrets in its error text.
  base::Error Reload() { return Checked(store_->Reload()); }

  // The header value for the binding's own destination, or the error text.
  std::string HeaderOf(std::string_view id) {
    config::Identity destination{std::string(id) + "-svc", "default", "default"};
    for (const config::Binding& b : bindings_) {
      if (b.id == id) destination = b.identity;
    }
    ServedHeader served;
    const base::Error err = Checked(store_->Header(id, destination, &served));
    if (err) {
      EXPECT_TRUE(!served.hold && served.name.empty() && served.value.empty() &&
                  served.answer.empty());
      return err.text();
    }
    return std::string(served.name) + ": " + std::string(served.value);
  }

  // The header a loaded binding of BindingFor(id) serves.
  static std::string Served(std::string_view id, int64_t kv_version) {
    return "authorization: Bearer " + SecretFor(id, kv_version);
  }

  base::Error Checked(base::Error err) {
    EXPECT_EQ(err.text().find(kSecretMarker), std::string::npos) << "secret in error";
    return err;
  }

  TempDir root_;
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  LogCapture log_;
  std::unique_ptr<Store> store_;

 private:
  std::vector<config::Binding> bindings_;
};

}  // namespace morv::credentials::testing
