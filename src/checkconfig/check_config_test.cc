/*
 * Exercises CheckConfig end to end on real files, starting from the fixture's agreeing pair of
 * processor configuration and gateway export. A test then spoils one input, by leaving out the
 * envelopes, repointing config_ or gateway_, or passing another socket, and looks at the returned
 * error text or the captured log lines. Because the check stops at its first failure, the expected
 * messages also pin the order of its steps.
 */
#include "checkconfig/check_config.h"

#include <sys/stat.h>

#include <string>

#include <gtest/gtest.h>

#include "checkconfig/check_config_testing.h"
#include "credentials/errors.h"

namespace morv::checkconfig {
namespace {

using testing::CheckConfigTest;
using testing::kSocket;

TEST_F(CheckConfigTest, AgreeingFilesPassQuietly) {
  PutEnvelopes();
  base::Error err = Check();
  EXPECT_FALSE(err) << err.text();
  for (const std::string& line : Lines()) {
    EXPECT_EQ(line.find("credential_check"), std::string::npos) << line;
  }
}

// Two envelopes are missing here, yet one failed Reload gives one warning, and the check goes on
// to compare bindings and succeed.
TEST_F(CheckConfigTest, UnloadableCredentialsAreOnlyReported) {
  base::Error err = Check();  // no envelope written
  EXPECT_FALSE(err) << err.text();
  int warnings = 0;
  for (const std::string& line : Lines()) {
    if (line.find(R"("msg":"credential_check")") == std::string::npos) continue;
    ++warnings;
    EXPECT_NE(line.find(R"("level":"WARN")"), std::string::npos) << line;
    // The pattern stops at the opening quote of the error value, so it fixes the field order but
    // not the error's wording.
    EXPECT_NE(line.find(R"("outcome":"bindings_unusable","error":")"), std::string::npos) << line;
  }
  EXPECT_EQ(warnings, 1);
}

// The configuration is missing too, so getting the path message shows that the socket argument is
// judged before the store is loaded.
TEST_F(CheckConfigTest, RelativeSocketFailsBeforeAnyFileIsRead) {
  config_ = dir_ / "missing.json";
  EXPECT_EQ(Check("run/p.sock").text(), "processor uds path must be absolute");
  EXPECT_TRUE(Lines().empty());
}

TEST_F(CheckConfigTest, StoreErrorsPassUnchanged) {
  const std::string good_config = config_;
  config_ = dir_ / "missing.json";
  EXPECT_EQ(Check().text(), "open config: open " + config_ + ": no such file or directory");

  config_ = Write("bad.json", "{}");
  EXPECT_EQ(Check().text(), "parse config: credential binding error: invalid configuration");

  // Restored first, since a missing or invalid file would fail before the root's permissions
  // matter.
  config_ = good_config;
  ASSERT_EQ(chmod(root_.c_str(), 0777), 0);  // writable by others, not sticky
  base::Error err = Check();
  EXPECT_TRUE(err.Is(credentials::kErrUnavailable)) << err.text();
}

// Cases follow the order of the check. An ingress export without injection still gets the socket
// message, because the socket is compared before the kind; the kind case therefore needs a
// matching socket to reach its own error.
TEST_F(CheckConfigTest, GatewayFaults) {
  PutEnvelopes();
  const std::string services =
      Service("payments", "", "pay") + "," + Service("billing", "ops", "bill");
  struct Case {
    const char* name;
    std::string gateway;
    std::string want;
  };
  const std::string missing = dir_ / "missing-gateway.json";
  const Case cases[] = {
      {"missing_file", missing,
       "open gateway config: open " + missing + ": no such file or directory"},
      {"trailing_object", Write("g1.json", "{}\n{}"), "invalid gateway config"},
      {"no_injection", Write("g2.json", R"({"Kind":"ingress-gateway"})"),
       "gateway credential injection UDS path does not match processor socket"},
      {"other_socket", WriteGateway("/run/other.sock", "terminating-gateway", services),
       "gateway credential injection UDS path does not match processor socket"},
      {"kind", WriteGateway(kSocket, "ingress-gateway", services),
       "gateway credential injection is not enabled"},
      {"invalid_export", WriteGateway(kSocket, "terminating-gateway", R"({"Name":"x"})"),
       "gateway service credential mode is missing"},
      {"fewer_bindings",
       WriteGateway(kSocket, "terminating-gateway", Service("payments", "", "pay")),
       "gateway bindings do not match processor bindings"},
      {"other_namespace",
       WriteGateway(kSocket, "terminating-gateway",
                    Service("payments", "", "pay") + "," + Service("billing", "", "bill")),
       "gateway bindings do not match processor bindings"},
  };
  for (const Case& c : cases) {
    gateway_ = c.gateway;
    EXPECT_EQ(Check().text(), c.want) << c.name;
  }
}

}  // namespace
}  // namespace morv::checkconfig
