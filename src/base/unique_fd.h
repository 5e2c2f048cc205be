// UniqueFd: sole owner of one file descriptor, closed when the holder is
// destroyed or given another descriptor. Not thread-safe; move it between
// owners instead of sharing it.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <utility>

namespace morv::base {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

  // Gives up ownership without closing.
  int release() { return std::exchange(fd_, -1); }
  // Closes the held descriptor (its close error is dropped) and holds fd.
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// A new pipe's two ends, close-on-exec unless `flags` says otherwise; false,
// with errno set and both ends empty, when pipe2 fails.
inline bool MakePipe(UniqueFd* read_end, UniqueFd* write_end, int flags = O_CLOEXEC) {
  int fds[2];
  if (::pipe2(fds, flags) != 0) return false;
  read_end->reset(fds[0]);
  write_end->reset(fds[1]);
  return true;
}

}  // namespace morv::base
