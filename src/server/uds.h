// The Unix socket endpoints of the serving process.
//
// listenUDS prepares a socket path and listens on it: only an absolute path
// is accepted, only a stale socket is ever replaced, and the socket is left
// with mode 0660 so that the owner and the group (the proxy) may connect and
// nobody else. dialUDS connects a gRPC client to such a socket and waits,
// until a deadline or a stop request, for the connection to be READY.
//
// Both are thread-safe; each call works on its own objects.
#pragma once

#include <grpcpp/channel.h>

#include <chrono>
#include <memory>
#include <stop_token>
#include <string>

#include "base/error.h"
#include "transport/listener.h"

namespace morv::server {

inline constexpr mode_t socketMode = 0660;
// The authority the client sends with every call.
inline constexpr const char* clientAuthority = "morv-auth-processor";

// On success *listener listens on `path`; it removes the socket file when
// closed (unless another socket has taken the path since).
Error listenUDS(const std::string& path, transport::Listener* listener);

// On success *channel is READY. On the deadline: ErrDeadlineExceeded
// ("context deadline exceeded"); on a stop request: ErrCanceled ("context
// canceled"). The path may be relative.
Error dialUDS(std::chrono::system_clock::time_point deadline, std::stop_token stop,
              const std::string& path, std::shared_ptr<grpc::Channel>* channel);

}  // namespace morv::server
