// The command front as an operator meets it from the shell.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "harness.h"

namespace morv::e2e {
namespace {

using namespace std::chrono_literals;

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
            "  -sandbox\n"
            "    \tconfine the process with no_new_privs, Landlock and seccomp (off only to debug) "
            "(default "
            "true)\n"
            "  -uds-path string\n"
            "    \tUnix domain socket path for ext_proc\n"
            "  -version\n"
            "    \tprint the version and exit\n"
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

// A file that cannot be a configuration is named by what it is, by serve and
// by check-config alike, for the processor configuration and the gateway
// export; a fault inside the JSON still gets only the fixed message.
TEST(CliTest, UnfitConfigurationFilesSayWhatIsWrong) {
  TempDir dir;
  const std::string root = dir / "creds";
  std::filesystem::create_directory(root);
  std::filesystem::permissions(root, std::filesystem::perms(0700));
  WriteFile(dir / "config.json", ConfigJson(root, {"alpha"}));
  std::filesystem::create_directory(dir / "conf.d");
  ASSERT_EQ(mkfifo((dir / "no-writer.fifo").c_str(), 0600), 0);
  WriteFile(dir / "huge.json", "");
  // One byte over the limit.
  ASSERT_EQ(truncate((dir / "huge.json").c_str(), (off_t{64} << 20) + 1), 0);
  WriteFile(dir / "torn.json", R"({"schema_version":1,"credential_root":"secret-ish)");

  struct Case {
    std::string path, cause;
  };
  const Case cases[] = {
      {dir / "conf.d", ": is a directory"},
      {dir / "no-writer.fifo", ": is not a regular file"},
      {"/dev/zero", ": is not a regular file"},
      {dir / "huge.json", ": is larger than the 67108864-byte limit (67108865 bytes)"},
      {dir / "torn.json", ""},
  };
  const std::string socket = "/run/morv-auth-processor/ext_proc.sock";
  for (const Case& c : cases) {
    RunResult serve = RunProcessor({"-config-file", c.path, "-uds-path", dir / "s.sock"}, 10s);
    EXPECT_EQ(serve.exit_code, 1) << c.path;
    EXPECT_EQ(serve.err,
              "parse config: credential binding error: invalid configuration" + c.cause + "\n");

    RunResult config = RunProcessor({"check-config", "-config-file", c.path, "-gateway-config-file",
                                     dir / "config.json", "-uds-path", socket},
                                    10s);
    EXPECT_EQ(config.exit_code, 1) << c.path;
    EXPECT_EQ(config.err,
              "parse config: credential binding error: invalid configuration" + c.cause + "\n");

    RunResult export_file = RunProcessor({"check-config", "-config-file", dir / "config.json",
                                          "-gateway-config-file", c.path, "-uds-path", socket},
                                         10s);
    EXPECT_EQ(export_file.exit_code, 1) << c.path;
    // After the store's warning that alpha's envelope is missing.
    EXPECT_TRUE(export_file.err.ends_with("\ninvalid gateway config" + c.cause + "\n"))
        << export_file.err;
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "s.sock"));
}

}  // namespace
}  // namespace morv::e2e
