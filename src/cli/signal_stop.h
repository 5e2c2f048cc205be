// SignalStop: turns SIGINT and SIGTERM into a stop request, and SIGHUP into
// a request to read the configuration again.
//
// While the object lives, the three signals are blocked in the process and
// received on a dedicated thread, and none of them terminates the process.
// The first SIGINT or SIGTERM requests stop on the token; later ones are
// absorbed. A SIGHUP calls the hangup handler (on the receiving thread;
// SIGHUPs queued together call it once); one that comes while no handler is
// set is kept for the next handler set, which is called at once; once stop
// has been requested, SIGHUP is ignored. A command that sets no handler
// ignores SIGHUP.
//
// The constructor must run before any other thread starts, so that every
// thread inherits the blocked mask. The destructor ends the receiving
// thread, consumes signals still pending and restores the previous mask.
// token() and SetHangupHandler are safe from any thread.
#pragma once

#include <signal.h>

#include <functional>
#include <stop_token>
#include <thread>

#include "base/error.h"
#include "base/mutex.h"
#include "base/unique_fd.h"

namespace morv::cli {

class SignalStop {
 public:
  SignalStop();
  ~SignalStop();
  SignalStop(const SignalStop&) = delete;
  SignalStop& operator=(const SignalStop&) = delete;

  std::stop_token token() const { return source_.get_token(); }

  // Replaces the hangup handler; empty for none. Returns once a call of the
  // previous handler has ended, so that what it uses may go.
  void SetHangupHandler(std::function<void()> handler) EXCLUDES(mu_);

  // Runs step on the calling thread while the receiving thread is ended, so
  // that the process has no other thread for it (a step that confines the
  // process, which applies to the threads started after it). A signal
  // that comes meanwhile waits and is received once the thread runs again.
  // Called from the thread that made the object, before it starts others.
  void RunAlone(const std::function<void()>& step);

 private:
  void Receive();
  void StopReceiver();
  void Hangup() EXCLUDES(mu_);

  std::stop_source source_;
  sigset_t previous_mask_;
  base::UniqueFd signal_fd_;
  base::UniqueFd wake_fd_;  // eventfd that ends the receiving thread
  // Held while the handler runs.
  base::Mutex mu_;
  std::function<void()> hangup_ GUARDED_BY(mu_);
  bool hangup_pending_ GUARDED_BY(mu_) = false;
  std::thread receiver_;
};

}  // namespace morv::cli
