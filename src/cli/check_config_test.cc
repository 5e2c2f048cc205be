// The check-config command front: its flags and their order of checks.
#include <stdio.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "checkconfig/check_config_testing.h"
#include "cli/commands.h"

namespace morv::cli {
namespace {

using checkconfig::testing::CheckConfigTest;
using checkconfig::testing::kSocket;

TEST_F(CheckConfigTest, CommandFlags) {
  PutEnvelopes();
  std::string stderr_text;
  const Output sink = [&](std::string_view bytes) {
    stderr_text.append(bytes);
    return base::Error{};
  };
  const auto run = [&](std::vector<std::string> args) {
    stderr_text.clear();
    return RunCheckConfig(args, sink, sink);
  };
  const std::string required = "-config-file, -gateway-config-file, and -uds-path are required";
  EXPECT_EQ(run({}).text(), required);
  EXPECT_EQ(run({"-config-file", config_, "-uds-path", kSocket}).text(), required);
  EXPECT_EQ(run({"-config-file", config_, "-gateway-config-file", gateway_, "-uds-path", kSocket,
                 "extra"})
                .text(),
            "unexpected argument \"extra\"");
  EXPECT_EQ(
      run({"-config-file", config_, "-gateway-config-file", gateway_, "-uds-path", "rel"}).text(),
      "processor uds path must be absolute");

  EXPECT_TRUE(run({"-log-level", "debug"}));
  EXPECT_NE(stderr_text.find("Usage of check-config:"), std::string::npos) << stderr_text;

  EXPECT_FALSE(
      run({"-config-file", config_, "-gateway-config-file", gateway_, "-uds-path", kSocket}));
  EXPECT_EQ(stderr_text.find("credential_check"), std::string::npos) << stderr_text;
  ASSERT_EQ(remove((root_ + "/pay.json").c_str()), 0);
  EXPECT_FALSE(run({"--uds-path=" + std::string(kSocket), "-config-file", config_,
                    "-gateway-config-file", gateway_}));
  EXPECT_NE(
      stderr_text.find(R"("level":"WARN","msg":"credential_check","outcome":"bindings_unusable")"),
      std::string::npos)
      << stderr_text;
}

}  // namespace
}  // namespace morv::cli
