// Unix sockets named by a path: their address, and the sockets callers make
// from it. Safe from any thread.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <string_view>

#include "base/unique_fd.h"

namespace morv::base {

// Fills *addr with the address of the socket file at path. False when the
// path and its terminating NUL do not fit in sun_path.
bool UnixAddressOf(std::string_view path, sockaddr_un* addr);

// A socket of the given type (SOCK_CLOEXEC is added) connected to path;
// empty, with errno set, when that fails (ENAMETOOLONG for a path that does
// not fit in an address).
UniqueFd ConnectUnix(std::string_view path, int type = SOCK_STREAM);

// A socket of the given type (SOCK_CLOEXEC is added) bound to path, not yet
// listening; empty, with errno set, when that fails.
UniqueFd BindUnix(std::string_view path, int type = SOCK_STREAM);

}  // namespace morv::base
