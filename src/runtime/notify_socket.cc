#include "runtime/notify_socket.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

namespace morv::runtime {

base::Error NotifySocket::Open(std::string_view address, NotifySocket* out) {
  if (address.size() < 2 || (address[0] != '/' && address[0] != '@')) {
    return base::Error::New("unsupported address");
  }
  sockaddr_un addr{};
  // A path needs its terminating NUL in sun_path; an abstract name is
  // exactly its bytes after a leading NUL.
  const size_t room = address[0] == '/' ? sizeof addr.sun_path - 1 : sizeof addr.sun_path;
  if (address.size() > room) return base::Error::New("unsupported address");
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, address.data(), address.size());
  size_t length = offsetof(sockaddr_un, sun_path) + address.size();
  if (address[0] == '@') {
    addr.sun_path[0] = '\0';
  } else {
    ++length;
  }
  NotifySocket socket;
  socket.address_.assign(reinterpret_cast<const char*>(&addr), length);
  (void)socket.Connect();
  *out = std::move(socket);
  return {};
}

int NotifySocket::Connect() {
  fd_.reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd_) return errno;
  if (::connect(fd_.get(), reinterpret_cast<const sockaddr*>(address_.data()),
                static_cast<socklen_t>(address_.size())) != 0) {
    const int err = errno;
    fd_.reset();
    return err;
  }
  return 0;
}

int NotifySocket::Send(std::string_view state) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (!fd_) {
      if (const int err = Connect()) return err;
    }
    if (::send(fd_.get(), state.data(), state.size(), MSG_DONTWAIT | MSG_NOSIGNAL) >= 0) return 0;
    const int err = errno;
    // The manager's socket was closed (and perhaps bound anew): connect
    // again once; anything else is the caller's to judge.
    if (err != ECONNREFUSED && err != ENOTCONN && err != EDESTADDRREQ) return err;
    fd_.reset();
  }
  return ECONNREFUSED;
}

}  // namespace morv::runtime
