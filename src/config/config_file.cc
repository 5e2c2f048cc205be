#include "config/config_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/oserror.h"

namespace morv {

Error readProcessorConfig(const std::string& path, Config* out) {
  *out = Config{};
  int fd;
  do {
    fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return OsError("open", path, errno).Prefixed("open config");
  Error err = ParseConfig(fd, out);
  close(fd);
  if (err) return err.Prefixed("parse config");
  return {};
}

}  // namespace morv
