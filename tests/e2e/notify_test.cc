// The processor under a service manager's notification socket, as systemd
// runs a Type=notify unit with WatchdogSec=: readiness only after the first
// credential pass, the status line, the watchdog's pings and their end while
// an event loop is held, and STOPPING=1 at SIGTERM.
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "processor_fixture.h"

namespace morv::e2e {
namespace {

using namespace std::chrono_literals;

constexpr auto kWatchdog = 400ms;
constexpr auto kPeriod = kWatchdog / 2;  // the processor pings at half the interval
const std::string kPing = "WATCHDOG=1";

class NotifyTest : public ProcessorFixture {
 protected:
  // Starts serving on a socket of its own (not inherited), so that it
  // accepts while the store loads, under the notification socket.
  std::unique_ptr<Child> StartNotifying() {
    return std::make_unique<Child>(
        std::vector<std::string>{"-config-file", dir_ / "config.json", "-uds-path", socket_},
        Launch{.env = {notify_.Variable(),
                       "WATCHDOG_USEC=" +
                           std::to_string(std::chrono::microseconds(kWatchdog).count())}});
  }

  // Waits for READY=1 and opens the channel; the index of READY=1.
  std::optional<size_t> WaitReady(Child& child) {
    const std::optional<size_t> ready = notify_.WaitFor("READY=1", 0, 20s);
    EXPECT_TRUE(ready) << child.Stderr();
    channel_ = UnixChannel(socket_);
    return ready;
  }

  TempDir notify_dir_;
  NotifyReceiver notify_{notify_dir_ / "notify"};
};

// The first pass covers many bindings, so that a server accepting at once
// would answer a request before it 503. READY=1 comes after it: the status
// of that pass precedes READY=1, and a request sent at READY=1 is answered
// with the credential. Then the status follows a rotation, the pings come
// while the processor is healthy, and SIGTERM sends STOPPING=1, after which
// no ping comes.
TEST_F(NotifyTest, ReadyAfterTheFirstPassThenStatusPingsAndStopping) {
  std::vector<std::string> ids;
  for (int i = 0; i < 1000; ++i) ids.push_back("b" + std::to_string(i));
  Configure(ids);
  std::filesystem::remove(File("b0"));
  auto child = StartNotifying();
  const std::optional<size_t> ready = WaitReady(*child);
  ASSERT_TRUE(ready);
  EXPECT_EQ(Ask("b999"), "Bearer b999-1");

  std::vector<std::string> before_ready;
  for (const NotifyReceiver::Message& m : notify_.Received()) {
    if (m.text == "READY=1") break;
    if (m.text != kPing) before_ready.push_back(m.text);
  }
  EXPECT_EQ(before_ready, std::vector<std::string>{"STATUS=serving 999 of 1000 bindings"});
  EXPECT_EQ(notify_.Count("READY=1", 0), 1u);
  EXPECT_TRUE(
      child->WaitForStderr(R"("msg":"systemd_notify","watchdog_ms":400,"ping_ms":200})", 5s))
      << child->Stderr();

  Rotate("b0", EnvelopeJson(1, "b0-1"));
  EXPECT_TRUE(notify_.WaitFor("STATUS=serving 1000 of 1000 bindings", *ready, 10s));
  EXPECT_EQ(WaitFor("b0", "Bearer b0-1"), "Bearer b0-1");

  const std::optional<size_t> first_ping = notify_.WaitFor(kPing, *ready, 10s);
  ASSERT_TRUE(first_ping);
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(notify_.WaitFor(kPing, notify_.Received().size(), 10s)) << "pings ended";
  }

  Stop(*child);
  const std::vector<NotifyReceiver::Message> all = notify_.Received();
  size_t stopping = all.size();
  for (size_t i = 0; i < all.size(); ++i) {
    if (all[i].text == "STOPPING=1") stopping = i;
  }
  ASSERT_LT(stopping, all.size()) << "no STOPPING=1";
  EXPECT_EQ(notify_.Count("STOPPING=1", 0), 1u);
  EXPECT_EQ(notify_.Count(kPing, stopping), 0u) << "a ping after STOPPING=1";
}

// A manager that stops reading (its queue full) holds up nothing: the
// processor serves, applies a removal, warns, and sends READY=1 and the
// newest status once the manager reads again; stalled again, it still
// stops at SIGTERM at once.
TEST_F(NotifyTest, AManagerThatStopsReadingHoldsUpNothing) {
  Configure({"alpha", "beta"});
  notify_.Stall();
  auto child = StartNotifying();
  ASSERT_TRUE(WaitForListener(socket_, 10s)) << child->Stderr();
  channel_ = UnixChannel(socket_);
  EXPECT_EQ(WaitFor("alpha", "Bearer alpha-1"), "Bearer alpha-1");
  std::filesystem::remove(File("beta"));
  EXPECT_EQ(WaitFor("beta", "HTTP 503"), "HTTP 503") << "the removal was not applied";
  EXPECT_TRUE(child->WaitForStderr(R"("level":"WARN","msg":"service_notify")", 5s))
      << child->Stderr();

  notify_.Resume();
  const std::optional<size_t> ready = notify_.WaitFor("READY=1", 0, 5s);
  ASSERT_TRUE(ready) << "READY=1 never came";
  EXPECT_EQ(notify_.Count("READY=1", 0), 1u);
  EXPECT_TRUE(notify_.WaitFor("STATUS=serving 1 of 2 bindings", 0, 5s));

  notify_.Stall();
  const auto stop_began = std::chrono::steady_clock::now();
  Stop(*child);
  EXPECT_LT(std::chrono::steady_clock::now() - stop_began, 5s);
  EXPECT_FALSE(std::filesystem::exists(socket_));
}

// The user and system CPU time process pid has used, from /proc.
double CpuSeconds(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  // From field 3 (state) on: utime is 14, stime 15.
  for (int n = 3; n <= 15 && fields >> field; ++n) {
    if (n >= 14) ticks += std::stod(field);
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Watchdog intervals no manager means: the pings keep to a sane interval
// (no thread spinning out thousands a second), the start line gives the
// interval used, and one that cannot be meant is ignored with a WARN.
TEST_F(NotifyTest, WatchdogIntervalsBeyondReasonKeepToSanePings) {
  Configure({"alpha"});
  const struct {
    std::string usec;
    std::string line;
    size_t most_pings_in_a_second;
  } cases[] = {
      {"1", R"("msg":"systemd_notify","watchdog_ms":1,"ping_ms":100})", 12},
      {"18014398509481984", R"("watchdog_ms":18014398509482,"ping_ms":3600000})", 0},
      {"0", R"("level":"WARN","msg":"systemd_notify","outcome":"watchdog_ignored")", 0},
      {"soon", R"("outcome":"watchdog_ignored","watchdog_usec":"not a number")", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.usec);
    const TempDir dir;
    NotifyReceiver notify(dir / "notify");
    Child child({"-config-file", dir_ / "config.json", "-uds-path", socket_},
                Launch{.env = {notify.Variable(), "WATCHDOG_USEC=" + c.usec}});
    ASSERT_TRUE(notify.WaitFor("READY=1", 0, 10s)) << child.Stderr();
    EXPECT_TRUE(child.WaitForStderr(c.line, 5s)) << child.Stderr();
    const size_t from = notify.Received().size();
    const double cpu_before = CpuSeconds(child.pid());
    std::this_thread::sleep_for(1s);
    EXPECT_LE(notify.Count(kPing, from), c.most_pings_in_a_second);
    // An idle processor; a spinning thread would take the whole second.
    EXPECT_LT(CpuSeconds(child.pid()) - cpu_before, 0.5);
    Stop(child);
  }
}

// The ids of the threads named `name` in process pid.
std::vector<pid_t> ThreadsNamed(pid_t pid, const std::string& name) {
  std::vector<pid_t> tids;
  const std::string task = "/proc/" + std::to_string(pid) + "/task";
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(task, ec)) {
    std::ifstream comm(entry.path() / "comm");
    std::string text;
    std::getline(comm, text);
    if (text == name) tids.push_back(std::stoi(entry.path().filename()));
  }
  return tids;
}

// One event loop held from outside, as a handler blocking its thread would
// hold it: the thread is stopped by ptrace while the rest of the process
// runs on. The pings stop, and resume once it is let go.
TEST_F(NotifyTest, PingsStopWhileAnEventLoopIsHeldAndResumeAfter) {
  Configure({"alpha"});
  auto child = StartNotifying();
  const std::optional<size_t> ready = WaitReady(*child);
  ASSERT_TRUE(ready);
  ASSERT_TRUE(notify_.WaitFor(kPing, *ready, 10s));
  const std::vector<pid_t> loops = ThreadsNamed(child->pid(), "morv-loop");
  ASSERT_FALSE(loops.empty()) << "no thread named morv-loop";
  const pid_t held = loops.back();

  if (ptrace(PTRACE_SEIZE, held, nullptr, nullptr) != 0) {
    GTEST_SKIP() << "ptrace refused (" << std::strerror(errno) << "): needs CAP_SYS_PTRACE";
  }
  struct Detach {
    pid_t tid;
    bool attached = true;
    void Now() {
      if (attached) ptrace(PTRACE_DETACH, tid, nullptr, nullptr);
      attached = false;
    }
    ~Detach() { Now(); }
  } detach{held};
  ASSERT_EQ(ptrace(PTRACE_INTERRUPT, held, nullptr, nullptr), 0) << std::strerror(errno);
  int status = 0;
  ASSERT_EQ(waitpid(held, &status, __WALL), held);
  ASSERT_TRUE(WIFSTOPPED(status));

  // A check that read the counts before the hold may still ping, and one
  // whose earlier reading came before it: at most two, then none.
  const size_t at_hold = notify_.Received().size();
  std::this_thread::sleep_for(3 * kPeriod);
  const size_t settled = notify_.Received().size();
  std::this_thread::sleep_for(5 * kPeriod);
  EXPECT_LE(notify_.Count(kPing, at_hold), 2u);
  EXPECT_EQ(notify_.Count(kPing, settled), 0u) << "pinged while a loop was held";

  detach.Now();
  EXPECT_TRUE(notify_.WaitFor(kPing, notify_.Received().size(), 10s)) << "pings did not resume";
  EXPECT_EQ(Ask("alpha"), "Bearer alpha-1");
  EXPECT_FALSE(child->Wait(0ms).has_value()) << child->Stderr();
  Stop(*child);
}

}  // namespace
}  // namespace morv::e2e
