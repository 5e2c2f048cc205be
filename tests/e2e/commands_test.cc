// The operator commands: health, drain-wait and check-config.
#include <signal.h>

#include <fstream>
#include <gtest/gtest.h>
#include <regex>
#include <thread>

#include "harness.h"

namespace morv::e2e {
namespace {

using namespace std::chrono_literals;

TEST(HealthCommandTest, ReadyPrintsServingOnceTheStoreIsLoaded) {
  TempDir dir;
  std::string root = dir / "creds";
  std::filesystem::create_directory(root);
  std::filesystem::permissions(root, std::filesystem::perms(0700));
  WriteFile(root + "/alpha.json", EnvelopeJson("tok", 1));
  WriteFile(dir / "config.json", ConfigJson(root, {"alpha"}));
  Child server({"-config-file", dir / "config.json", "-uds-path", dir / "s.sock"});
  ASSERT_TRUE(WaitForSocket(dir / "s.sock", 10s));

  for (const char* which : {"-ready", "-live"}) {
    RunResult r = RunProcessor({"health", "-uds-path", dir / "s.sock", which});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "SERVING\n");
    EXPECT_EQ(r.err, "");
  }
  server.Signal(SIGTERM);
  EXPECT_EQ(server.Wait(15s), 0);
}

TEST(HealthCommandTest, NothingListeningFailsWhenTheLimitRunsOut) {
  TempDir dir;
  RunResult r = RunProcessor({"health", "-uds-path", dir / "none.sock", "-live"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "connect health socket: context deadline exceeded\n");
}

TEST(HealthCommandTest, ExactlyOneOfReadyOrLive) {
  const std::string message = "-uds-path and exactly one of -ready or -live are required\n";
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"health", "-uds-path", "/s"},
           {"health", "-uds-path", "/s", "-ready", "-live"},
           {"health", "-ready"}}) {
    RunResult r = RunProcessor(args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, message);
  }
}

TEST(DrainWaitCommandTest, DurationBounds) {
  const std::string message = "-duration must be positive and at most 5m0s\n";
  for (const char* d : {"5m0.000000001s", "0", "-1s"}) {
    RunResult r = RunProcessor({"drain-wait", "-duration", d});
    EXPECT_EQ(r.exit_code, 1) << d;
    EXPECT_EQ(r.err, message) << d;
  }
}

TEST(DrainWaitCommandTest, SigtermEndsTheWaitWithContextCanceled) {
  Child child({"drain-wait", "-duration", "5m0s"});  // the bound itself is accepted
  std::this_thread::sleep_for(300ms);
  child.Signal(SIGTERM);
  EXPECT_EQ(child.Wait(10s), 1);
  EXPECT_EQ(child.Stderr(), "context canceled\n");
}

TEST(DrainWaitCommandTest, ShortWaitSucceedsSilently) {
  RunResult r = RunProcessor({"drain-wait", "-duration", "50ms"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out + r.err, "");
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// The shipped examples agree with each other: check-config passes on them.
TEST(CheckConfigCommandTest, ShippedExamplesAgree) {
  TempDir dir;
  const std::string examples = MORV_EXAMPLES_DIR;
  std::string root = dir / "creds";
  std::filesystem::create_directory(root);
  std::filesystem::permissions(root, std::filesystem::perms(0700));
  for (const char* f : {"payments-api.json", "billing-api.json"}) {
    WriteFile(root + "/" + f, ReadAll(examples + "/credentials/" + f));
  }
  std::string config = std::regex_replace(ReadAll(examples + "/processor-config.json"),
                                          std::regex("/var/lib/morv-auth-processor/credentials"),
                                          root);
  WriteFile(dir / "config.json", config);

  RunResult r = RunProcessor({"check-config", "-config-file", dir / "config.json", "-gateway-config-file",
                     examples + "/gateway-export.json", "-uds-path",
                     "/run/morv-auth-processor/ext_proc.sock"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.find("credential_check"), std::string::npos) << r.err;

  RunResult other_socket = RunProcessor({"check-config", "-config-file", dir / "config.json",
                                "-gateway-config-file", examples + "/gateway-export.json",
                                "-uds-path", "/run/other.sock"});
  EXPECT_EQ(other_socket.exit_code, 1);
  EXPECT_TRUE(other_socket.err.ends_with(
      "gateway credential injection UDS path does not match processor socket\n"));
}

}  // namespace
}  // namespace morv::e2e
