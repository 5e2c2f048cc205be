// The service manager's notifications: the watchdog's rule over fake
// progress sources, the order of READY, STATUS and STOPPING, and what the
// environment turns on.
#include "runtime/notify.h"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/mutex.h"

namespace morv::runtime {
namespace {

using namespace std::chrono_literals;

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

// What a notifier sent, in order.
class Sent {
 public:
  NotifySend Sender() {
    return [this](const std::string& state) {
      base::MutexLock lock(&mu_);
      sent_.push_back(state);
    };
  }
  std::vector<std::string> All() {
    base::MutexLock lock(&mu_);
    return sent_;
  }
  size_t Count(const std::string& state) {
    base::MutexLock lock(&mu_);
    return static_cast<size_t>(std::count(sent_.begin(), sent_.end(), state));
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
  std::vector<std::string> sent_ GUARDED_BY(mu_);
};

TEST(ServiceNotifierTest, ReadyOnceBothThePassAndServingHappened) {
  using Served = credentials::ServedBindings;
  for (const bool serving_first : {true, false}) {
    SCOPED_TRACE(serving_first ? "serving first" : "first pass first");
    Sent sent;
    ServiceNotifier notifier({}, sent.Sender(), {});
    EXPECT_FALSE(notifier.has_watchdog());
    if (serving_first) notifier.Serving();
    notifier.StorePassEnded(Served{.served = 1, .configured = 2});
    if (!serving_first) notifier.Serving();
    notifier.StorePassEnded(Served{.served = 1, .configured = 2});  // unchanged: no status
    notifier.StorePassEnded(Served{.served = 2, .configured = 2});
    notifier.Serving();
    notifier.Stopping();
    notifier.Stopping();
    notifier.StorePassEnded(Served{.served = 0, .configured = 2});  // after the stop: nothing
    EXPECT_EQ(sent.All(),
              (std::vector<std::string>{"STATUS=serving 1 of 2 bindings", "READY=1",
                                        "STATUS=serving 2 of 2 bindings", "STOPPING=1"}));
  }
}

TEST(ServiceNotifierTest, NoReadyWithoutTheFirstPass) {
  Sent sent;
  ServiceNotifier notifier({}, sent.Sender(), {});
  notifier.Serving();
  notifier.Stopping();
  EXPECT_EQ(sent.All(), std::vector<std::string>{"STOPPING=1"});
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
  ServiceNotifier notifier({.watchdog = 20ms}, sent.Sender(), {running.Source(), watched.Source()});
  ASSERT_TRUE(notifier.has_watchdog());
  ASSERT_TRUE(sent.WaitForCount("WATCHDOG=1", 3));

  watched.held = true;
  // A check whose first reading came before the hold may still ping once.
  const size_t at_hold = sent.Count("WATCHDOG=1");
  std::this_thread::sleep_for(200ms);  // ten periods
  EXPECT_LE(sent.Count("WATCHDOG=1"), at_hold + 1);

  watched.held = false;
  EXPECT_TRUE(sent.WaitForCount("WATCHDOG=1", sent.Count("WATCHDOG=1") + 3));

  notifier.Stopping();
  const std::vector<std::string> all = sent.All();
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.back(), "STOPPING=1");
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(sent.All().size(), all.size()) << "a ping after STOPPING=1";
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
  } cases[] = {
      {"no socket", nullptr, "400000", nullptr, std::nullopt},
      {"empty socket", "", "400000", nullptr, std::nullopt},
      {"socket, no watchdog", "/run/notify", nullptr, nullptr, 0us},
      {"socket and watchdog", "/run/notify", "400000", nullptr, 400000us},
      {"watchdog for this process", "/run/notify", "400000", own_pid.c_str(), 400000us},
      {"watchdog for another process", "/run/notify", "400000", "1", 0us},
      {"watchdog unreadable", "/run/notify", "soon", nullptr, 0us},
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
    }
  }
}

}  // namespace
}  // namespace morv::runtime
