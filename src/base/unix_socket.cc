/*
 * Builds a path-based Unix address, then creates a close-on-exec socket and connects or binds it.
 * UniqueFd owns the socket from its creation, so each failure path returns an empty holder and
 * leaves the cause in errno.
 */
#include "base/unix_socket.h"

#include <cerrno>

namespace morv::base {
namespace {

const sockaddr* AsSockaddr(const sockaddr_un& addr) {
  return reinterpret_cast<const sockaddr*>(&addr);
}

}  // namespace

bool UnixAddressOf(std::string_view path, sockaddr_un* addr) {
  *addr = sockaddr_un{};
  addr->sun_family = AF_UNIX;
  // Equality is refused too, as the NUL needs a byte; copy writes none, so the terminator comes
  // from the zeroed struct.
  if (path.size() >= sizeof addr->sun_path) return false;
  path.copy(addr->sun_path, path.size());
  return true;
}

UniqueFd ConnectUnix(std::string_view path, int type) {
  sockaddr_un addr;
  if (!UnixAddressOf(path, &addr)) {
    errno = ENAMETOOLONG;
    return {};
  }
  UniqueFd fd(::socket(AF_UNIX, type | SOCK_CLOEXEC, 0));
  if (!fd) return {};
  int err = 0;
  do {
    err = ::connect(fd.get(), AsSockaddr(addr), sizeof addr) == 0 ? 0 : errno;
  } while (err == EINTR);
  if (err != 0) {
    // Close first, then set errno, since close may overwrite it.
    fd.reset();
    errno = err;
  }
  return fd;
}

UniqueFd BindUnix(std::string_view path, int type) {
  sockaddr_un addr;
  if (!UnixAddressOf(path, &addr)) {
    errno = ENAMETOOLONG;
    return {};
  }
  UniqueFd fd(::socket(AF_UNIX, type | SOCK_CLOEXEC, 0));
  if (fd && ::bind(fd.get(), AsSockaddr(addr), sizeof addr) != 0) {
    const int err = errno;
    fd.reset();
    errno = err;
  }
  return fd;
}

}  // namespace morv::base
