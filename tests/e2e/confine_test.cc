// The processor confined as it confines itself, seen from outside: every
// thread under no_new_privs and a seccomp filter, the sandbox line, a kernel
// without Landlock, -sandbox=false, and -version on every command.
#include <fstream>
#include <regex>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "processor_fixture.h"

namespace morv::e2e {
namespace {

using namespace std::chrono_literals;

// "Name: value" of each thread's status under /proc/PID/task, by thread.
std::vector<std::string> ThreadStatus(pid_t pid, const std::string& name) {
  std::vector<std::string> values;
  std::error_code ec;
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream status(task.path() / "status");
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with(name + ":")) values.push_back(line.substr(name.size() + 1));
    }
  }
  return values;
}

std::string Trimmed(std::string s) {
  s.erase(0, s.find_first_not_of(" \t"));
  return s;
}

class ConfineTest : public ProcessorFixture {};

#ifdef MORV_SANITIZED
constexpr int kSeccompRules = 36;  // ptrace stays allowed for LeakSanitizer
#else
constexpr int kSeccompRules = 37;
#endif

// With metrics and a service manager, so that every kind of thread runs:
// the loops, the store task, the notifier, the metrics listener, the
// signal receiver. A rotation read and a scrape answered once confined.
TEST_F(ConfineTest, EveryThreadIsConfinedAndTheLineSaysWhatIsInForce) {
  Configure({"alpha"});
  const TempDir notify_dir;
  NotifyReceiver notify(notify_dir / "notify");
  const int port = FreePort();
  Child child({"-config-file", dir_ / "config.json", "-uds-path", socket_, "-metrics-address",
               "localhost:" + std::to_string(port)},
              Launch{.env = {notify.Variable(), "WATCHDOG_USEC=400000"}});
  ASSERT_TRUE(notify.WaitFor("READY=1", 0, 10s)) << child.Stderr();
  channel_ = UnixChannel(socket_);
  EXPECT_EQ(Ask("alpha"), "Bearer alpha-1");
  EXPECT_NE(Scrape(port).find("morv_build_info"), std::string::npos);
  Rotate("alpha", EnvelopeJson(2, "alpha-2"));
  EXPECT_EQ(WaitFor("alpha", "Bearer alpha-2"), "Bearer alpha-2");

  const std::vector<std::string> privs = ThreadStatus(child.pid(), "NoNewPrivs");
  const std::vector<std::string> seccomp = ThreadStatus(child.pid(), "Seccomp");
  ASSERT_GE(privs.size(), 5u) << "threads";
  for (size_t i = 0; i < privs.size(); ++i) {
    EXPECT_EQ(Trimmed(privs[i]), "1") << "thread " << i;
    EXPECT_EQ(Trimmed(seccomp[i]), "2") << "thread " << i;
  }
  const std::regex line(R"("msg":"sandbox","no_new_privs":true,"landlock_abi":(\d+),)"
                        R"("seccomp_rules":(\d+)})");
  std::smatch m;
  const std::string err = child.Stderr();
  ASSERT_TRUE(std::regex_search(err, m, line)) << err;
  EXPECT_GT(std::stoi(m[1]), 0) << "this kernel has Landlock";
  EXPECT_EQ(std::stoi(m[2]), kSeccompRules);
  EXPECT_EQ(err.find(R"("level":"WARN","msg":"sandbox")"), std::string::npos) << err;
  Stop(child);
  EXPECT_FALSE(std::filesystem::exists(socket_)) << "the confined stop removes its socket";
}

// On a kernel, or under a profile, without Landlock, the rest applies, a
// WARN line says what is missing, and the processor serves.
TEST_F(ConfineTest, WithoutLandlockItWarnsAndServes) {
  Configure({"alpha"});
  auto child =
      std::make_unique<Child>(std::string(MORV_WITHOUT_LANDLOCK_PATH),
                              std::vector<std::string>{ProcessorPath(), "-config-file",
                                                       dir_ / "config.json", "-uds-path", socket_});
  ASSERT_TRUE(WaitForListener(socket_, 10s)) << child->Stderr();
  channel_ = UnixChannel(socket_);
  EXPECT_EQ(WaitFor("alpha", "Bearer alpha-1"), "Bearer alpha-1");
  EXPECT_TRUE(child->WaitForStderr(R"("level":"WARN","msg":"sandbox","outcome":"incomplete",)"
                                   R"("missing":"landlock: not supported by the kernel"})",
                                   5s))
      << child->Stderr();
  EXPECT_NE(child->Stderr().find(R"("msg":"sandbox","no_new_privs":true,"landlock_abi":0,)"),
            std::string::npos);
  Stop(*child);
}

// -sandbox=false leaves the process as it was started.
TEST_F(ConfineTest, SandboxOffConfinesNothing) {
  Configure({"alpha"});
  auto child = Start({"-sandbox=false"});
  EXPECT_EQ(Ask("alpha"), "Bearer alpha-1");
  for (const std::string& s : ThreadStatus(child->pid(), "Seccomp")) EXPECT_EQ(Trimmed(s), "0");
  EXPECT_EQ(child->Stderr().find(R"("msg":"sandbox")"), std::string::npos);
  Stop(*child);
}

// The start and the end of serving each say so in one line: who runs, on
// what, with how many bindings and loops; how it stopped and how long the
// graceful stop took.
TEST_F(ConfineTest, ServingAndStoppedLines) {
  Configure({"alpha", "beta"});
  auto child = Start();
  const std::regex serving(R"("msg":"serving","version":"\d+\.\d+\.\d+","revision":"[0-9a-f]{40}",)"
                           R"("socket":"[^"]+ext_proc\.sock","bindings":2,"loops":\d+,)"
                           R"("metrics_address":""})");
  EXPECT_TRUE(std::regex_search(child->Stderr(), serving)) << child->Stderr();
  Stop(*child);
  const std::regex stopped(R"("msg":"stopped","reason":"signal","graceful_stop_ms":\d+,)"
                           R"("forced":false})");
  EXPECT_TRUE(std::regex_search(child->Stderr(), stopped)) << child->Stderr();
}

// Every command answers -version on standard output and exits 0.
TEST_F(ConfineTest, VersionOnEveryCommand) {
  const std::regex version(R"(morv-auth-processor \d+\.\d+\.\d+ \(([0-9a-f]{40}|unknown)\)\n)");
  for (const std::vector<std::string>& args : {std::vector<std::string>{"-version"},
                                               {"health", "-version"},
                                               {"drain-wait", "-version"},
                                               {"check-config", "-version"}}) {
    SCOPED_TRACE(args.front());
    const RunResult r = RunProcessor(args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(std::regex_match(r.out, version)) << r.out;
    EXPECT_EQ(r.err, "");
  }
}

}  // namespace
}  // namespace morv::e2e
