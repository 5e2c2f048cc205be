// The service manager's notifications: the watchdog's rule over fake
// progress sources, the order of READY, STATUS and STOPPING, and what the
// environment turns on.
#include "runtime/notify.h"

#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/mutex.h"
#include "base/unix_socket.h"
#include "log/logger.h"
#include "runtime/notify_socket.h"
#include "testkit/temp_dir.h"

namespace morv::runtime {
namespace {

using namespace std::chrono_literals;

// Polls until done() or 10 s pass.
template <typename Done>
bool WaitUntil(Done done) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Counts a test moves by hand.
struct FakeCounts {
  std::vector<uint64_t> counts;
  int wakes = 0;
  ProgressSource Source() {
    return {.read = [this] { return counts; }, .wake = [this] { ++wakes; }};
  }
};

TEST(ProgressWatchTest, PingsOnlyWhileEveryCountMoves) {
  FakeCounts loops{{0, 0}};
  FakeCounts store{{0}};
  ProgressWatch watch({loops.Source(), store.Source()});
  const struct {
    const char* step;
    std::vector<uint64_t> loops, store;
    bool advanced;
  } steps[] = {
      {"all moved", {1, 1}, {1}, true},
      {"one loop held", {2, 1}, {2}, false},
      {"still held", {3, 1}, {3}, false},
      {"released", {4, 2}, {4}, true},
      {"store pass stuck", {5, 3}, {4}, false},
      {"store moves again", {6, 4}, {5}, true},
      {"nothing moved", {6, 4}, {5}, false},
      {"loops appear: no earlier reading", {0, 0, 0}, {6}, true},
      {"new loops idle", {0, 1, 1}, {7}, false},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.step);
    watch.Wake();
    loops.counts = s.loops;
    store.counts = s.store;
    EXPECT_EQ(watch.Advanced(), s.advanced);
  }
  EXPECT_EQ(loops.wakes, static_cast<int>(std::size(steps)));
  EXPECT_EQ(store.wakes, static_cast<int>(std::size(steps)));
}

// What a notifier sent, in order. While closed it refuses every send with
// EAGAIN, as a manager's full queue does.
class Sent {
 public:
  NotifySend Sender() {
    return [this](const std::string& state) {
      base::MutexLock lock(&mu_);
      if (closed_) {
        ++refused_;
        return EAGAIN;
      }
      sent_.push_back(state);
      return 0;
    };
  }
  void SetClosed(bool closed) {
    base::MutexLock lock(&mu_);
    closed_ = closed;
  }
  std::vector<std::string> All() {
    base::MutexLock lock(&mu_);
    return sent_;
  }
  size_t Count(const std::string& state) {
    base::MutexLock lock(&mu_);
    return static_cast<size_t>(std::count(sent_.begin(), sent_.end(), state));
  }
  size_t Refused() {
    base::MutexLock lock(&mu_);
    return refused_;
  }
  bool WaitForCount(const std::string& state, size_t n) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (Count(state) < n) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }

 private:
  base::Mutex mu_;
  bool closed_ GUARDED_BY(mu_) = false;
  size_t refused_ GUARDED_BY(mu_) = 0;
  std::vector<std::string> sent_ GUARDED_BY(mu_);
};

// The lines a test's logger wrote.
struct Lines {
  std::string text;
  base::Mutex mu;
  log::Logger logger{log::LogFormat::kJson, log::kLevelInfo, [this](std::string_view line) {
                       base::MutexLock lock(&mu);
                       text += line;
                     }};
  std::string Text() {
    base::MutexLock lock(&mu);
    return text;
  }
};

const NotifySettings kNoWatchdog{.socket = "/run/notify"};

// The order holds whenever the manager takes the notifications: at once, or
// only once the notifier ends (all queued meanwhile, the first status
// replaced by the newer one).
TEST(ServiceNotifierTest, ReadyOnceBothThePassAndServingHappened) {
  using Served = credentials::ServedBindings;
  for (const bool serving_first : {true, false}) {
    for (const bool closed : {false, true}) {
      SCOPED_TRACE(std::string(serving_first ? "serving first" : "first pass first") +
                   (closed ? ", manager not reading" : ""));
      Sent sent;
      sent.SetClosed(closed);
      Lines lines;
      {
        ServiceNotifier notifier(kNoWatchdog, sent.Sender(), {}, lines.logger);
        EXPECT_FALSE(notifier.has_watchdog());
        if (serving_first) notifier.Serving();
        notifier.StorePassEnded(Served{.served = 1, .configured = 2});
        if (!serving_first) notifier.Serving();
        if (!closed) {
          ASSERT_TRUE(sent.WaitForCount("READY=1", 1));
        }
        notifier.StorePassEnded(Served{.served = 1, .configured = 2});  // unchanged: no status
        notifier.StorePassEnded(Served{.served = 2, .configured = 2});
        notifier.Serving();
        if (!closed) {
          ASSERT_TRUE(sent.WaitForCount("STATUS=serving 2 of 2 bindings", 1));
        }
        notifier.Stopping();
        notifier.Stopping();
        notifier.StorePassEnded(Served{.served = 0, .configured = 2});  // after the stop: nothing
        if (closed) {
          ASSERT_TRUE(WaitUntil([&] { return sent.Refused() >= 2; }));
          sent.SetClosed(false);
        }
      }
      const std::vector<std::string> want =
          closed
              ? std::vector<std::string>{"STATUS=serving 2 of 2 bindings", "READY=1", "STOPPING=1"}
              : std::vector<std::string>{"STATUS=serving 1 of 2 bindings", "READY=1",
                                         "STATUS=serving 2 of 2 bindings", "STOPPING=1"};
      EXPECT_EQ(sent.All(), want);
      if (closed) {
        EXPECT_NE(
            lines.Text().find(R"("msg":"service_notify","outcome":"retrying","state":"STATUS")"),
            std::string::npos)
            << lines.Text();
      }
    }
  }
}

TEST(ServiceNotifierTest, NoReadyWithoutTheFirstPass) {
  Sent sent;
  Lines lines;
  {
    ServiceNotifier notifier(kNoWatchdog, sent.Sender(), {}, lines.logger);
    notifier.Serving();
    notifier.Stopping();
  }
  EXPECT_EQ(sent.All(), std::vector<std::string>{"STOPPING=1"});
}

// A reload tells the manager as its notify-reload convention asks, and only
// once the process was ready: RELOADING=1 with the monotonic time, then the
// status and READY=1 again.
TEST(ServiceNotifierTest, AReloadIsReloadingThenStatusAndReady) {
  using Served = credentials::ServedBindings;
  Sent sent;
  Lines lines;
  {
    ServiceNotifier notifier(kNoWatchdog, sent.Sender(), {}, lines.logger);
    notifier.ReloadStarted();  // not ready yet: nothing
    notifier.ReloadEnded(Served{.served = 1, .configured = 1});
    notifier.Serving();
    ASSERT_TRUE(sent.WaitForCount("READY=1", 1));
    notifier.ReloadStarted();
    notifier.ReloadEnded(Served{.served = 1, .configured = 1});
    notifier.Stopping();
    notifier.ReloadStarted();  // stopping: nothing
  }
  const std::vector<std::string> all = sent.All();
  ASSERT_EQ(all.size(), 6u) << testing::PrintToString(all);
  EXPECT_EQ(all[0], "STATUS=serving 1 of 1 bindings");
  EXPECT_EQ(all[1], "READY=1");
  EXPECT_EQ(all[2].rfind("RELOADING=1\nMONOTONIC_USEC=", 0), 0u) << all[2];
  EXPECT_GT(std::stoll(all[2].substr(all[2].find('=', 12) + 1)), 0);
  EXPECT_EQ(all[3], "STATUS=serving 1 of 1 bindings");
  EXPECT_EQ(all[4], "READY=1");
  EXPECT_EQ(all[5], "STOPPING=1");
}

// A manager that stops reading holds no caller: READY=1 and STOPPING=1 wait
// and go out, in order, once it reads again; the pings meanwhile are
// dropped and counted, and none follows STOPPING=1.
TEST(ServiceNotifierTest, AManagerNotReadingHoldsNoCaller) {
  Sent sent;
  Lines lines;
  ServiceNotifier notifier({.socket = "/run/notify", .watchdog = 200ms}, sent.Sender(), {},
                           lines.logger);
  ASSERT_TRUE(sent.WaitForCount("WATCHDOG=1", 1));
  sent.SetClosed(true);
  const auto began = std::chrono::steady_clock::now();
  notifier.StorePassEnded(credentials::ServedBindings{.served = 1, .configured = 1});
  notifier.Serving();
  EXPECT_LT(std::chrono::steady_clock::now() - began, 50ms) << "a caller waited for the manager";
  ASSERT_TRUE(WaitUntil([&] { return notifier.unsent().dropped >= 2; })) << "no ping dropped";
  EXPECT_GE(notifier.unsent().retried, 1u);

  sent.SetClosed(false);
  ASSERT_TRUE(sent.WaitForCount("READY=1", 1));
  sent.SetClosed(true);
  notifier.Stopping();
  std::this_thread::sleep_for(300ms);
  sent.SetClosed(false);
  ASSERT_TRUE(sent.WaitForCount("STOPPING=1", 1));
  std::this_thread::sleep_for(250ms);
  const std::vector<std::string> all = sent.All();
  EXPECT_EQ(all.back(), "STOPPING=1") << "a ping after STOPPING=1";
  const auto ready = std::find(all.begin(), all.end(), "READY=1");
  EXPECT_EQ(*(ready - 1), "STATUS=serving 1 of 1 bindings");
  EXPECT_NE(lines.Text().find(R"("msg":"service_notify")"), std::string::npos);
}

// A source like an event loop: each wake completes a pass, unless held.
struct LoopLike {
  std::atomic<uint64_t> passes{0};
  std::atomic<bool> held{false};
  ProgressSource Source() {
    return {.read = [this] { return std::vector<uint64_t>{passes.load()}; },
            .wake =
                [this] {
                  if (!held) ++passes;
                }};
  }
};

TEST(ServiceNotifierTest, WatchdogPingsStopWhileASourceIsHeldAndResume) {
  LoopLike running, watched;
  Sent sent;
  Lines lines;
  ServiceNotifier notifier({.socket = "/run/notify", .watchdog = 200ms}, sent.Sender(),
                           {running.Source(), watched.Source()}, lines.logger);
  ASSERT_TRUE(notifier.has_watchdog());
  ASSERT_TRUE(sent.WaitForCount("WATCHDOG=1", 3));

  watched.held = true;
  // A check whose first reading came before the hold may still ping once.
  const size_t at_hold = sent.Count("WATCHDOG=1");
  std::this_thread::sleep_for(1000ms);  // ten periods
  EXPECT_LE(sent.Count("WATCHDOG=1"), at_hold + 1);

  watched.held = false;
  EXPECT_TRUE(sent.WaitForCount("WATCHDOG=1", sent.Count("WATCHDOG=1") + 3));

  notifier.Stopping();
  ASSERT_TRUE(sent.WaitForCount("STOPPING=1", 1));
  std::this_thread::sleep_for(250ms);
  const std::vector<std::string> all = sent.All();
  EXPECT_EQ(all.back(), "STOPPING=1") << "a ping after STOPPING=1";
}

TEST(PingIntervalTest, HalfTheWatchdogWithinSaneBounds) {
  const struct {
    std::chrono::microseconds watchdog, want;
  } cases[] = {
      {1us, kMinPingInterval},
      {150ms, kMinPingInterval},
      {400ms, 200ms},
      {30s, 15s},
      {std::chrono::hours(4), kMaxPingInterval},
      {std::chrono::microseconds(uint64_t{1} << 50), kMaxPingInterval},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PingInterval(c.watchdog), c.want) << c.watchdog.count();
  }
}

// The socket never waits: a full queue answers EAGAIN at once; an abstract
// name works; a manager socket bound anew is reached again.
TEST(NotifySocketTest, NeverWaitsAndFindsTheManagerAgain) {
  const testkit::TempDir dir;
  const std::string path = dir / "notify";
  base::UniqueFd manager = base::BindUnix(path, SOCK_DGRAM);
  ASSERT_TRUE(manager);
  NotifySocket socket;
  ASSERT_FALSE(NotifySocket::Open(path, &socket));
  int error = 0;
  int sent = 0;
  const auto began = std::chrono::steady_clock::now();
  while (sent < 100000 && (error = socket.Send("STATUS=x")) == 0) ++sent;
  EXPECT_EQ(error, EAGAIN) << "sent " << sent;
  EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);

  manager.reset();
  ::unlink(path.c_str());
  EXPECT_NE(socket.Send("READY=1"), 0);
  manager = base::BindUnix(path, SOCK_DGRAM);
  ASSERT_TRUE(manager);
  EXPECT_EQ(socket.Send("READY=1"), 0);
  char buffer[16] = {};
  EXPECT_EQ(::recv(manager.get(), buffer, sizeof buffer, MSG_DONTWAIT), 7);

  const std::string abstract = "@morv-notify-test-" + std::to_string(::getpid());
  base::UniqueFd named(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path + 1, abstract.data() + 1, abstract.size() - 1);
  ASSERT_EQ(::bind(named.get(), reinterpret_cast<const sockaddr*>(&addr),
                   static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + abstract.size())),
            0);
  NotifySocket to_abstract;
  ASSERT_FALSE(NotifySocket::Open(abstract, &to_abstract));
  EXPECT_EQ(to_abstract.Send("READY=1"), 0);
  EXPECT_EQ(::recv(named.get(), buffer, sizeof buffer, MSG_DONTWAIT), 7);

  for (const char* bad : {"", "relative", "@", "vsock:2:9"}) {
    NotifySocket unused;
    EXPECT_TRUE(NotifySocket::Open(bad, &unused)) << bad;
  }
}

// Sets or clears one environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    const char* old = getenv(name);
    if (old != nullptr) old_ = old;
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(NotifySettingsTest, FromTheEnvironment) {
  const std::string own_pid = std::to_string(getpid());
  const struct {
    const char* name;
    const char* socket;
    const char* usec;
    const char* pid;
    std::optional<std::chrono::microseconds> want;  // nullopt: no notifier
    std::string ignored = "";
  } cases[] = {
      {"no socket", nullptr, "400000", nullptr, std::nullopt},
      {"empty socket", "", "400000", nullptr, std::nullopt},
      {"socket, no watchdog", "/run/notify", nullptr, nullptr, 0us},
      {"socket and watchdog", "/run/notify", "400000", nullptr, 400000us},
      {"watchdog for this process", "/run/notify", "400000", own_pid.c_str(), 400000us},
      {"watchdog for another process", "/run/notify", "400000", "1", 0us},
      {"watchdog unreadable", "/run/notify", "soon", nullptr, 0us, "not a number"},
      {"watchdog zero", "/run/notify", "0", nullptr, 0us, "0"},
      {"watchdog beyond reason", "/run/notify", "18014398509481984", nullptr,
       std::chrono::microseconds(int64_t{1} << 54)},
      {"watchdog beyond the type", "/run/notify", "18446744073709551615", nullptr,
       std::chrono::microseconds::max()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ScopedEnv socket("NOTIFY_SOCKET", c.socket);
    const ScopedEnv usec("WATCHDOG_USEC", c.usec);
    const ScopedEnv pid("WATCHDOG_PID", c.pid);
    const std::optional<NotifySettings> settings = NotifySettingsFromEnvironment();
    ASSERT_EQ(settings.has_value(), c.want.has_value());
    if (settings) {
      EXPECT_EQ(settings->watchdog, *c.want);
      EXPECT_EQ(settings->watchdog_ignored, c.ignored);
    }
  }
}

}  // namespace
}  // namespace morv::runtime
