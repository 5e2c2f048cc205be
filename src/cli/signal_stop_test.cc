#include "cli/signal_stop.h"

#include <signal.h>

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
