// SignalStop: turns SIGINT and SIGTERM into a stop request.
//
// While the object lives, both signals are blocked in the process and
// received on a dedicated thread: the first one requests stop on the token,
// later ones are absorbed, and none of them terminates the process. The
// constructor must run before any other thread starts, so that every thread
// inherits the blocked mask. The destructor ends the receiving thread,
// consumes signals still pending and restores the previous mask. token() is
// safe from any thread.
#pragma once

#include <signal.h>

#include <functional>
#include <stop_token>
#include <thread>

#include "base/error.h"
#include "base/unique_fd.h"

namespace morv::cli {

class SignalStop {
 public:
  SignalStop();
  ~SignalStop();
  SignalStop(const SignalStop&) = delete;
  SignalStop& operator=(const SignalStop&) = delete;

  std::stop_token token() const { return source_.get_token(); }

  // Runs step on the calling thread while the receiving thread is ended, so
  // that the process has no other thread for it (a step that confines the
  // process, which applies to the threads started after it). A signal
  // that comes meanwhile waits and is received once the thread runs again.
  // Called from the thread that made the object, before it starts others.
  void RunAlone(const std::function<void()>& step);

 private:
  void Receive();
  void StopReceiver();

  std::stop_source source_;
  sigset_t previous_mask_;
  base::UniqueFd signal_fd_;
  base::UniqueFd wake_fd_;  // eventfd that ends the receiving thread
  std::thread receiver_;
};

}  // namespace morv::cli
