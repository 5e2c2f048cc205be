#include "cli/signal_stop.h"

#include <signal.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace morv::cli {
namespace {

bool WaitForStop(const std::stop_token& token) {
  for (int i = 0; i < 500 && !token.stop_requested(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return token.stop_requested();
}

TEST(SignalStop, FirstSignalRequestsStopLaterOnesAreAbsorbed) {
  for (int sig : {SIGTERM, SIGINT}) {
    SignalStop signals;
    const std::stop_token token = signals.token();
    EXPECT_FALSE(token.stop_requested());
    ASSERT_EQ(kill(getpid(), sig), 0);
    EXPECT_TRUE(WaitForStop(token));
    // Further signals neither end the process nor outlive the capture.
    ASSERT_EQ(kill(getpid(), SIGTERM), 0);
    ASSERT_EQ(kill(getpid(), SIGINT), 0);
  }
  // The previous mask is back: the signals are no longer blocked.
  sigset_t current;
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, nullptr, &current), 0);
  EXPECT_FALSE(sigismember(&current, SIGTERM));
  EXPECT_FALSE(sigismember(&current, SIGINT));
  EXPECT_FALSE(sigismember(&current, SIGHUP));
}

bool WaitFor(const std::atomic<int>& count, int at_least) {
  for (int i = 0; i < 500 && count.load() < at_least; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return count.load() >= at_least;
}

TEST(SignalStop, HangupCallsItsHandlerKeepsOneForLaterAndIsIgnoredOnceStopping) {
  SignalStop signals;
  // No handler yet: kept, and neither a stop nor the end of the process.
  ASSERT_EQ(kill(getpid(), SIGHUP), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::atomic<int> hangups{0};
  signals.SetHangupHandler([&] { ++hangups; });
  EXPECT_TRUE(WaitFor(hangups, 1));
  ASSERT_EQ(kill(getpid(), SIGHUP), 0);
  EXPECT_TRUE(WaitFor(hangups, 2));
  EXPECT_FALSE(signals.token().stop_requested());

  ASSERT_EQ(kill(getpid(), SIGTERM), 0);
  ASSERT_TRUE(WaitForStop(signals.token()));
  ASSERT_EQ(kill(getpid(), SIGHUP), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  signals.SetHangupHandler({});
  EXPECT_EQ(hangups.load(), 2);
}

// A step run alone runs with the receiver ended; a signal sent meanwhile is
// received once it is back.
TEST(SignalStop, ASignalDuringAStepRunAloneIsReceivedAfter) {
  SignalStop signals;
  const std::stop_token token = signals.token();
  signals.RunAlone([&token] {
    ASSERT_EQ(kill(getpid(), SIGTERM), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(token.stop_requested()) << "received while the step ran";
  });
  EXPECT_TRUE(WaitForStop(token));
}

}  // namespace
}  // namespace morv::cli
