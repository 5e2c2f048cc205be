// Listener: a listening stream socket, owned. Closing it (explicitly or by
// destruction) closes the socket and, when it was bound to a file-system
// path, removes that path, but only while the path still names this very
// socket: a socket another process has since put there is left alone.
//
// Not thread-safe; a Server serving on it only reads fd(), so close it only
// after Serve has returned.
#pragma once

#include <sys/types.h>

#include <string>

#include "base/unique_fd.h"

namespace morv::transport {

class Listener {
 public:
  Listener() = default;
  // Takes a listening socket; `path` (may be empty) is the file it is bound to.
  Listener(UniqueFd fd, std::string path);
  Listener(Listener&& other) noexcept = default;
  Listener& operator=(Listener&& other) noexcept;
  ~Listener() { Close(); }

  int fd() const { return fd_.get(); }
  const std::string& path() const { return path_; }
  bool is_open() const { return static_cast<bool>(fd_); }

  void Close();

 private:
  UniqueFd fd_;
  std::string path_;
  dev_t dev_ = 0;  // identity of the socket file made by bind
  ino_t ino_ = 0;
};

}  // namespace morv::transport
