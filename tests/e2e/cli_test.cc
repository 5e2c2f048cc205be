// The command front as an operator meets it from the shell.
#include <gtest/gtest.h>

#include "harness.h"

namespace morv::e2e {
namespace {

TEST(CliTest, CommandSelectionAndFlagErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string stderr_text;
  };
  const std::vector<Case> cases = {
      {{}, "-config-file and -uds-path are required\n"},
      {{"HEALTH"}, "unexpected argument \"HEALTH\"\n"},
      {{"serve"}, "unexpected argument \"serve\"\n"},
      {{"-config-file", "/c", "-uds-path", "/s", "one", "two"}, "unexpected argument \"one\"\n"},
      {{"-log-level", "verbose"}, "-config-file and -uds-path are required\n"},
      {{"-nope"}, "flag provided but not defined: -nope\n"},
  };
  for (const Case& c : cases) {
    RunResult r = RunProcessor(c.args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(r.err.ends_with(c.stderr_text)) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

TEST(CliTest, HelpPrintsUsageThenHelpRequested) {
  RunResult r = RunProcessor({"-h"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err,
            "Usage of morv-auth-processor:\n"
            "  -config-file string\n"
            "    \tpath to the processor configuration\n"
            "  -log-level string\n"
            "    \tlog level: debug, info, warn, error (default \"info\")\n"
            "  -metrics-address string\n"
            "    \thost:port to serve Prometheus metrics on at /metrics (empty: off)\n"
            "  -uds-path string\n"
            "    \tUnix domain socket path for ext_proc\n"
            "flag: help requested\n");
}

TEST(CliTest, BadLogLevelNamesTheUpperCasedValue) {
  RunResult r = RunProcessor({"-config-file", "/c", "-uds-path", "/s", "-log-level", "verbose"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(r.err.starts_with("invalid -log-level: ")) << r.err;
  EXPECT_NE(r.err.find("VERBOSE"), std::string::npos) << r.err;
}

TEST(CliTest, ConfigurationFailuresComeBeforeAnySocket) {
  TempDir dir;
  RunResult missing =
      RunProcessor({"-config-file", dir / "missing.json", "-uds-path", dir / "s.sock"});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_EQ(missing.err,
            "open config: open " + (dir / "missing.json") + ": no such file or directory\n");

  WriteFile(dir / "bad.json", R"({"schema_version":2})");
  RunResult bad = RunProcessor({"-config-file", dir / "bad.json", "-uds-path", dir / "s.sock"});
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_EQ(bad.err, "parse config: credential binding error: invalid configuration\n");
  EXPECT_FALSE(std::filesystem::exists(dir / "s.sock"));
}

}  // namespace
}  // namespace morv::e2e
