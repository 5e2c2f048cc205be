#include "runtime/uds.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>

#include <systemd/sd-daemon.h>

#include "base/oserror.h"
#include "base/quote.h"
#include "base/unix_socket.h"

namespace morv::runtime {

namespace {

// "listen unix PATH: SYSCALL: errno text", as the socket layer reports it.
base::Error ListenError(const std::string& path, std::string_view syscall, int err) {
  return base::Error::New("listen unix " + path + ": " + std::string(syscall) + ": " +
                          base::ErrnoText(err))
      .Prefixed("listen on Unix socket " + base::Quote(path));
}

// The bound, listening socket, or an error.
base::Error BindAndListen(const std::string& path, base::UniqueFd* out) {
  sockaddr_un addr;
  if (!base::UnixAddressOf(path, &addr)) return ListenError(path, "bind", EINVAL);
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return ListenError(path, "socket", errno);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return ListenError(path, "bind", errno);
  }
  if (::listen(fd.get(), SOMAXCONN) != 0) {
    int err = errno;
    ::unlink(path.c_str());  // the file bind made
    return ListenError(path, "listen", err);
  }
  *out = std::move(fd);
  return {};
}

// What a descriptor that is not a socket is, for the error message.
std::string FileKind(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return "unknown (" + base::ErrnoText(errno) + ")";
  if (S_ISREG(st.st_mode)) return "a regular file";
  if (S_ISDIR(st.st_mode)) return "a directory";
  if (S_ISFIFO(st.st_mode)) return "a pipe";
  if (S_ISCHR(st.st_mode)) return "a character device";
  if (S_ISBLK(st.st_mode)) return "a block device";
  return "a file of another kind";
}

// The file-system path a Unix socket is bound to ("" when unnamed; an
// abstract name begins with a NUL byte).
std::string BoundPath(int fd) {
  sockaddr_un addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return "";
  size_t n = len > offsetof(sockaddr_un, sun_path) ? len - offsetof(sockaddr_un, sun_path) : 0;
  std::string path(addr.sun_path, std::min(n, sizeof addr.sun_path));
  if (!path.empty() && path[0] != '\0') path.resize(::strnlen(path.data(), path.size()));
  return path;
}

// Checks the handed-in descriptor from the general to the particular, so
// that the error names the first property it lacks.
base::Error CheckInherited(int fd, const std::string& path) {
  const std::string what = "socket activation: descriptor " + std::to_string(fd);
  struct Step {
    int family, type, listening;  // as sd_is_socket takes them
    const char* otherwise;
  };
  static constexpr Step kSteps[] = {
      {AF_UNIX, 0, -1, " is not a Unix domain socket"},
      {AF_UNIX, SOCK_STREAM, -1, " is a Unix socket but not a stream socket"},
      {AF_UNIX, SOCK_STREAM, 1, " is a Unix stream socket that is not listening"},
  };
  int r = sd_is_socket(fd, AF_UNSPEC, 0, -1);
  if (r == 0) return base::Error::New(what + " is " + FileKind(fd) + ", not a socket");
  for (const Step& s : kSteps) {
    if (r > 0) r = sd_is_socket(fd, s.family, s.type, s.listening);
    if (r == 0) return base::Error::New(what + s.otherwise);
  }
  // A NUL byte cannot be part of a bound path; the comparison would stop at it.
  if (r > 0) {
    r = path.find('\0') == std::string::npos
            ? sd_is_socket_unix(fd, SOCK_STREAM, 1, path.c_str(), 0)
            : 0;
  }
  if (r == 0) {
    return base::Error::New(what + " is bound to " + base::Quote(BoundPath(fd)) +
                            ", not to -uds-path " + base::Quote(path));
  }
  if (r < 0) return base::Error::New(what + ": " + base::ErrnoText(-r));
  return {};
}

// Whether a process listens on the socket file at path: a connection is
// made at once, or refused only because the queue is full (EAGAIN). Never
// waits: a Unix stream connect does not block without blocking mode.
bool Listening(const std::string& path) {
  const base::UniqueFd probe = base::ConnectUnix(path, SOCK_STREAM | SOCK_NONBLOCK);
  return probe || errno == EAGAIN;
}

}  // namespace

base::Error ListenUds(const std::string& path, const log::Logger& logger,
                      transport::Listener* listener) {
  if (path.empty() || path[0] != '/') {
    return base::Error::New("-uds-path must be an absolute Unix domain socket path");
  }
  const std::string quoted = base::Quote(path);
  struct stat st;
  // A NUL byte cannot be part of a file name; lstat(2) would see a shorter one.
  int lstat_err = path.find('\0') != std::string::npos ? EINVAL
                  : ::lstat(path.c_str(), &st) == 0    ? 0
                                                       : errno;
  if (lstat_err == 0) {
    if (!S_ISSOCK(st.st_mode))
      return base::Error::New("refusing to replace non-socket path " + quoted);
    // A socket left behind by a process that ended, or the socket of one
    // still serving, whose path is taken over either way.
    if (Listening(path)) logger.Warn("socket_takeover", {{"path", path}});
    if (::unlink(path.c_str()) != 0) {
      return base::OsError("remove", path, errno).Prefixed("remove stale socket " + quoted);
    }
  } else if (lstat_err != ENOENT) {
    return base::OsError("lstat", path, lstat_err).Prefixed("inspect socket path " + quoted);
  }

  base::UniqueFd fd;
  if (base::Error err = BindAndListen(path, &fd)) return err;
  transport::Listener made(std::move(fd), path);
  // Until this chmod the file has the mode the process's umask gives.
  if (::chmod(path.c_str(), kSocketMode) != 0) {
    int err = errno;
    made.Close();
    return base::OsError("chmod", path, err).Prefixed("chmod socket " + quoted);
  }
  *listener = std::move(made);
  return {};
}

base::Error InheritUds(const std::string& path, transport::Listener* listener, bool* inherited) {
  *inherited = false;
  // sd_listen_fds(1) removes LISTEN_PID, LISTEN_FDS and LISTEN_FDNAMES
  // whatever it finds, marks the descriptors close-on-exec, and counts none
  // when LISTEN_PID names another process.
  const int n = sd_listen_fds(1);
  if (n == 0) return {};
  if (n < 0) return base::Error::New("socket activation: sd_listen_fds: " + base::ErrnoText(-n));
  if (path.empty() || path[0] != '/') {
    return base::Error::New("-uds-path must be an absolute Unix domain socket path");
  }
  if (n > 1) {
    return base::Error::New("socket activation: " + std::to_string(n) +
                            " descriptors handed in, want one listening socket");
  }
  const int fd = SD_LISTEN_FDS_START;
  if (base::Error err = CheckInherited(fd, path)) return err;
  // No path: the listener never removes the file, which belongs to the
  // service manager's socket.
  *listener = transport::Listener(base::UniqueFd(fd), "");
  *inherited = true;
  return {};
}

}  // namespace morv::runtime
