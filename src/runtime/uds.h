// The Unix socket endpoints of the serving process.
//
// ListenUds prepares a socket path and listens on it: only an absolute path
// is accepted, only a socket is ever replaced, and the socket is left with
// mode 0660 so that the owner and the group (the proxy) may connect and
// nobody else. Replacing the socket of a live processor is how an upgrade
// without socket activation takes the path over; it goes on, with a WARN
// event "socket_takeover" (attribute path), so that a second instance
// started by mistake is seen. InheritUds takes instead the listening socket a service
// manager hands in (systemd socket activation), which outlives the process:
// connections made while no process serves wait in its backlog. The
// commands that call the processor dial its socket with
// transport::CallClient, sending kClientAuthority.
//
// Both are thread-safe; each call works on its own objects.
#pragma once

#include <sys/types.h>

#include <string>

#include "base/error.h"
#include "log/logger.h"
#include "transport/listener.h"

namespace morv::runtime {

inline constexpr mode_t kSocketMode = 0660;
// The authority the client sends with every call.
inline constexpr const char* kClientAuthority = "morv-auth-processor";

// On success *listener listens on `path`; it removes the socket file when
// closed (unless another socket has taken the path since). Whether a socket
// already at the path is live is asked without blocking (a connect that
// succeeds or finds the queue full), so a hung listener cannot hold it up.
base::Error ListenUds(const std::string& path, const log::Logger& logger,
                      transport::Listener* listener);

// Socket activation: when the environment holds systemd's LISTEN_PID naming
// this process and LISTEN_FDS, the one descriptor handed in (3) must be a
// listening Unix stream socket bound to `path` exactly; *listener then takes
// it and *inherited is set. Anything else handed in is an error that says
// what was found. Without the variables, or with a LISTEN_PID of another
// process, *inherited stays false and nothing is taken. The variables are
// removed from the environment in every case, so nothing the process starts
// inherits them; call this while no other thread reads the environment.
// The socket's mode and owner are left as the manager made them, and its
// file is never removed: closing the listener closes only this process's
// copy.
base::Error InheritUds(const std::string& path, transport::Listener* listener, bool* inherited);

}  // namespace morv::runtime
