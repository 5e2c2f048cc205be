// The service manager's notification socket (systemd's NOTIFY_SOCKET): one
// datagram socket, connected once, that never waits.
//
// A reader that has stopped reading fills its queue; a send then fails with
// EAGAIN at once instead of blocking the thread that sends, and the caller
// decides whether to retry. The socket is connected when made (so that it
// exists before the process confines itself) and connected again after the
// service manager's socket went away and came back.
//
// Thread safety: Send is called by one thread at a time.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/unique_fd.h"

namespace morv::runtime {

class NotifySocket {
 public:
  // address is NOTIFY_SOCKET's value: a path ("/run/systemd/notify") or an
  // abstract name ("@name"). Errors: "unsupported address" for any other
  // form or one too long; a failed connect is not an error (the next Send
  // tries again).
  static base::Error Open(std::string_view address, NotifySocket* out);

  NotifySocket() = default;
  NotifySocket(NotifySocket&&) = default;
  NotifySocket& operator=(NotifySocket&&) = default;

  // Sends one notification without waiting: 0 when it was sent, else the
  // errno (EAGAIN when the reader's queue is full).
  int Send(std::string_view state);

 private:
  int Connect();

  std::string address_;  // the sockaddr_un bytes
  base::UniqueFd fd_;
};

}  // namespace morv::runtime
