/*
 * Builds a sink that owns its name but only borrows the descriptor, which must stay open while the
 * sink is used.
 */
#include "cli/output.h"

#include <unistd.h>

#include <cerrno>

#include "base/oserror.h"

namespace morv::cli {

Output FdOutput(int fd, std::string name) {
  return [fd, name = std::move(name)](std::string_view bytes) -> base::Error {
    while (!bytes.empty()) {
      const ssize_t n = ::write(fd, bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return base::OsError("write", name, errno);
      }
      // After a short write, say 3 of 10 bytes, the loop continues with the other 7.
      bytes.remove_prefix(size_t(n));
    }
    return {};
  };
}

}  // namespace morv::cli
