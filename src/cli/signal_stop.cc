#include "cli/signal_stop.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace morv::cli {
namespace {

sigset_t CapturedSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

struct Received {
  bool stop = false;
  bool hangup = false;
};

// Reads every queued signal.
Received DrainSignals(int signal_fd) {
  Received received;
  signalfd_siginfo info;
  while (::read(signal_fd, &info, sizeof info) == ssize_t(sizeof info)) {
    (info.ssi_signo == SIGHUP ? received.hangup : received.stop) = true;
  }
  return received;
}

[[noreturn]] void Fatal(const char* what) {
  // Without the stop signals captured the process cannot stop in order.
  std::fprintf(stderr, "signal capture: %s failed\n", what);
  std::exit(1);
}

}  // namespace

SignalStop::SignalStop() {
  const sigset_t set = CapturedSignals();
  if (pthread_sigmask(SIG_BLOCK, &set, &previous_mask_) != 0) Fatal("pthread_sigmask");
  signal_fd_.reset(signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
  if (!signal_fd_) Fatal("signalfd");
  wake_fd_.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake_fd_) Fatal("eventfd");
  receiver_ = std::thread([this] { Receive(); });
}

void SignalStop::StopReceiver() {
  const uint64_t one = 1;
  while (::write(wake_fd_.get(), &one, sizeof one) < 0 && errno == EINTR) {
  }
  receiver_.join();
  uint64_t count = 0;
  (void)!::read(wake_fd_.get(), &count, sizeof count);  // for a later receiver
}

void SignalStop::RunAlone(const std::function<void()>& step) {
  StopReceiver();
  step();
  receiver_ = std::thread([this] { Receive(); });
}

SignalStop::~SignalStop() {
  StopReceiver();
  // Signals that came after the last read are absorbed, not delivered once
  // the mask is restored.
  DrainSignals(signal_fd_.get());
  signal_fd_.reset();
  wake_fd_.reset();
  pthread_sigmask(SIG_SETMASK, &previous_mask_, nullptr);
}

void SignalStop::Receive() {
  pollfd fds[2] = {{signal_fd_.get(), POLLIN, 0}, {wake_fd_.get(), POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    const Received received = DrainSignals(signal_fd_.get());
    if (received.stop) source_.request_stop();
    if (received.hangup) Hangup();
  }
}

void SignalStop::Hangup() {
  base::MutexLock lock(&mu_);
  // A reload during a stop would only hold the stop up.
  if (source_.stop_requested()) return;
  if (hangup_) {
    hangup_();
  } else {
    hangup_pending_ = true;
  }
}

void SignalStop::SetHangupHandler(std::function<void()> handler) {
  base::MutexLock lock(&mu_);
  hangup_ = std::move(handler);
  if (hangup_ && hangup_pending_ && !source_.stop_requested()) {
    hangup_pending_ = false;
    hangup_();
  }
}

}  // namespace morv::cli
