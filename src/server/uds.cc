#include "server/uds.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/oserror.h"
#include "base/quote.h"

namespace morv::server {

namespace {

// "listen unix PATH: SYSCALL: errno text", as the socket layer reports it.
Error ListenError(const std::string& path, std::string_view syscall, int err) {
  return Error::New("listen unix " + path + ": " + std::string(syscall) + ": " + ErrnoText(err))
      .Prefixed("listen on Unix socket " + Quote(path));
}

// The bound, listening socket, or an error.
Error BindAndListen(const std::string& path, UniqueFd* out) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The address must hold the whole path and its terminating NUL.
  if (path.size() >= sizeof addr.sun_path) return ListenError(path, "bind", EINVAL);
  path.copy(addr.sun_path, path.size());
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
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

// The gRPC target for a socket path: "unix:" and the path, with the bytes a
// URI would read as syntax percent-encoded (the target is parsed as a URI and
// its path decoded).
std::string UnixTarget(const std::string& path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string target = "unix:";
  for (unsigned char c : path) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '/' || c == '-' || c == '.' || c == '_' || c == '~';
    if (plain) {
      target += static_cast<char>(c);
    } else {
      target += '%';
      target += kHex[c >> 4];
      target += kHex[c & 0xf];
    }
  }
  return target;
}

}  // namespace

Error listenUDS(const std::string& path, transport::Listener* listener) {
  if (path.empty() || path[0] != '/') {
    return Error::New("-uds-path must be an absolute Unix domain socket path");
  }
  const std::string quoted = Quote(path);
  struct stat st;
  // A NUL byte cannot be part of a file name; lstat(2) would see a shorter one.
  int lstat_err = path.find('\0') != std::string::npos ? EINVAL
                  : ::lstat(path.c_str(), &st) == 0   ? 0
                                                      : errno;
  if (lstat_err == 0) {
    if (!S_ISSOCK(st.st_mode)) return Error::New("refusing to replace non-socket path " + quoted);
    // A socket left behind; whether someone still listens on it is not asked.
    if (::unlink(path.c_str()) != 0) {
      return OsError("remove", path, errno).Prefixed("remove stale socket " + quoted);
    }
  } else if (lstat_err != ENOENT) {
    return OsError("lstat", path, lstat_err).Prefixed("inspect socket path " + quoted);
  }

  UniqueFd fd;
  if (Error err = BindAndListen(path, &fd)) return err;
  transport::Listener made(std::move(fd), path);
  // Until this chmod the file has the mode the process's umask gives.
  if (::chmod(path.c_str(), socketMode) != 0) {
    int err = errno;
    made.Close();
    return OsError("chmod", path, err).Prefixed("chmod socket " + quoted);
  }
  *listener = std::move(made);
  return {};
}

Error dialUDS(std::chrono::system_clock::time_point deadline, std::stop_token stop,
              const std::string& path, std::shared_ptr<grpc::Channel>* channel) {
  // A gRPC client that always connects to `path` and sends the authority
  // "morv-auth-processor", as a passthrough target of that name with a dialer
  // bound to the path would: the C++ client has no custom dialer, so the
  // target is the path itself ("unix:") and the authority is set apart.
  grpc::ChannelArguments args;
  args.SetString(GRPC_ARG_DEFAULT_AUTHORITY, clientAuthority);
  std::shared_ptr<grpc::Channel> client =
      grpc::CreateCustomChannel(UnixTarget(path), grpc::InsecureChannelCredentials(), args);

  // The client library waits only on a deadline, so the wait is cut into
  // short slices to notice a stop request soon.
  constexpr auto kStopCheck = std::chrono::milliseconds(50);
  while (true) {
    // Asking to connect on every round also restarts a client gone idle
    // after a failed attempt; while connecting, it is a no-op.
    grpc_connectivity_state state = client->GetState(/*try_to_connect=*/true);
    if (state == GRPC_CHANNEL_READY) {
      *channel = std::move(client);
      return {};
    }
    if (stop.stop_requested()) return Error::Of(ErrCanceled);
    auto now = std::chrono::system_clock::now();
    if (now >= deadline) return Error::Of(ErrDeadlineExceeded);
    client->WaitForStateChange(state, std::min(deadline, now + kStopCheck));
  }
}

}  // namespace morv::server
