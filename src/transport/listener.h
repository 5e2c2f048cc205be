// Listener: a listening stream socket, owned. Closing it (explicitly or by
// destruction) closes the socket and, when it was bound to a file-system
// path, removes that path, but only while the path still names this very
// socket: a socket another process has since put there is left alone.
// CloseSocket closes only this process's descriptor and leaves the path to
// Close: a stopping server refuses new connections at once, while removing
// the file stays with the listener's owner.
//
// Not thread-safe; a Server serving on it uses it from Serve's thread only,
// so close it only after Serve has returned.
#pragma once

#include <sys/types.h>

#include <string>

#include "base/unique_fd.h"

namespace morv::transport {

class Listener {
 public:
  Listener() = default;
  // Takes a listening socket; `path` (may be empty) is the file it is bound to.
  Listener(base::UniqueFd fd, std::string path);
  Listener(Listener&& other) noexcept = default;
  Listener& operator=(Listener&& other) noexcept;
  ~Listener() { Close(); }

  int fd() const { return fd_.get(); }
  const std::string& path() const { return path_; }
  bool is_open() const { return static_cast<bool>(fd_); }

  // Closes the descriptor (if open) and removes the path (see above).
  void Close();
  // Closes the descriptor only; a later Close still removes the path.
  void CloseSocket() { fd_.reset(); }

 private:
  base::UniqueFd fd_;
  std::string path_;
  dev_t dev_ = 0;  // identity of the socket file made by bind
  ino_t ino_ = 0;
};

}  // namespace morv::transport
