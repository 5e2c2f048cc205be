// The floor and the holder are measuring instruments: the floor must serve a
// whole Envoy-shaped exchange (or the processor would be compared with a
// server doing less than the protocol asks), and the holder must really keep
// the streams it reports open on the server (or the memory per open stream
// it yields would be divided by streams that are not there).
#include "floor.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "base/unique_fd.h"
#include "extproc/process_call.h"
#include "hold.h"
#include "log/logger.h"
#include "responder.h"
#include "run.h"
#include "runtime/uds.h"

namespace morv::floor {
namespace {

using transport::CallHandler;
using transport::ServerCall;

std::string SocketPath() {
  static std::atomic<int> n{0};
  return "/tmp/morv-floor-test-" + std::to_string(::getpid()) + "-" + std::to_string(n++) + ".sock";
}

// Counts the floor's handlers alive on the server.
class Counted final : public CallHandler {
 public:
  Counted(std::unique_ptr<CallHandler> inner, std::atomic<int>& live)
      : inner_(std::move(inner)), live_(live) {
    ++live_;
  }
  ~Counted() override { --live_; }
  void OnMessage(std::string_view m) override { inner_->OnMessage(m); }
  void OnHalfClose() override { inner_->OnHalfClose(); }
  void OnCancel() override { inner_->OnCancel(); }

 private:
  std::unique_ptr<CallHandler> inner_;
  std::atomic<int>& live_;
};

// The floor as morv-floor serves it, on a socket of its own.
class FloorServer {
 public:
  FloorServer() : path_(SocketPath()), answer_(FloorAnswer()), server_(FloorOptions()) {
    if (base::Error err = runtime::ListenUds(path_, logger_, &listener_)) {
      ADD_FAILURE() << err.text();
    }
    server_.Register(
        std::string(extproc::kProcessMethod),
        [this, floor = FloorFactory(answer_)](ServerCall& call) {
          return std::make_unique<Counted>(floor(call), live_);
        },
        true);
    thread_ = std::thread([this] { server_.Serve(listener_); });
  }
  ~FloorServer() {
    server_.Stop();
    thread_.join();
  }
  const std::string& path() const { return path_; }
  int live() const { return live_; }

  // Handlers are destroyed on the server's threads after the client goes.
  bool WaitNoneLive() const {
    for (int i = 0; i < 500 && live_ != 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return live_ == 0;
  }

 private:
  std::string path_;
  std::string answer_;
  const log::Logger logger_{log::LogFormat::kJson, log::kLevelInfo, [](std::string_view) {}};
  transport::Listener listener_;
  transport::Server server_;
  std::atomic<int> live_{0};
  std::thread thread_;
};

TEST(Floor, ServesTheGeneratorsExchangeToTheEnd) {
  FloorServer server;
  loadgen::Options o;
  o.uds = server.path();
  o.connections = 2;
  o.concurrency = 8;
  o.streams = 500;
  std::string error;
  const auto report = loadgen::RunLoad(o, &error);
  ASSERT_TRUE(report) << error;
  const loadgen::Stats& s = report->stats;
  EXPECT_EQ(s.outcomes[static_cast<size_t>(loadgen::Outcome::kInjected)], 500u);
  EXPECT_EQ(s.unexpected, 0u);
  EXPECT_EQ(s.latency.count(), 500u);  // each ended by the floor's trailers
  EXPECT_FALSE(report->lost_connection);
  EXPECT_TRUE(server.WaitNoneLive());
}

base::UniqueFd StopSignal() { return base::UniqueFd(eventfd(0, EFD_CLOEXEC)); }

TEST(HoldStreams, KeepsEveryStreamOpenOnTheServerUntilStopped) {
  const struct {
    HoldPhase phase;
    int injected;
  } cases[] = {{HoldPhase::kAnswered, 300}, {HoldPhase::kHeaders, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.phase == HoldPhase::kAnswered ? "answered" : "headers");
    FloorServer server;
    const base::UniqueFd stop = StopSignal();
    int live_when_held = -1;
    HoldReport held;
    std::string error;
    const bool ok = HoldStreams(
        {.uds = server.path(), .streams = 300, .connections = 3, .phase = c.phase}, stop.get(),
        [&](const HoldReport& r) {
          held = r;
          live_when_held = server.live();
          const uint64_t one = 1;
          EXPECT_EQ(write(stop.get(), &one, sizeof one), 8);
        },
        &error);
    ASSERT_TRUE(ok) << error;
    EXPECT_EQ(held.streams, 300);
    EXPECT_EQ(held.injected, c.injected);
    EXPECT_EQ(live_when_held, 300);
    EXPECT_TRUE(server.WaitNoneLive());  // closing the connections ended them all
  }
}

TEST(HoldStreams, RefusesToHoldFewerStreamsThanAsked) {
  // A server allowing 10 streams per connection could only hold 20 of 25 on
  // two connections; the holder says so instead of holding fewer.
  loadgen::ResponderOptions limited;
  limited.max_concurrent_streams = 10;
  const std::string path = SocketPath();
  std::string error;
  auto responder = loadgen::Responder::Start(path, limited, &error);
  ASSERT_TRUE(responder) << error;
  const base::UniqueFd stop = StopSignal();
  bool called = false;
  EXPECT_FALSE(HoldStreams(
      {.uds = path, .streams = 25, .connections = 2, .timeout = 5}, stop.get(),
      [&](const HoldReport&) { called = true; }, &error));
  EXPECT_FALSE(called);
  EXPECT_NE(error.find("allows 10 concurrent streams"), std::string::npos) << error;
}

}  // namespace
}  // namespace morv::floor
