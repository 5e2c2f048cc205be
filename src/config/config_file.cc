#include "config/config_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/oserror.h"

namespace morv::config {

base::Error ReadProcessorConfig(const std::string& path, Config* out) {
  *out = Config{};
  int fd;
  do {
    fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return base::OsError("open", path, errno).Prefixed("open config");
  base::Error err = ParseConfig(fd, out);
  close(fd);
  if (err) return err.Prefixed("parse config");
  return {};
}

}  // namespace morv::config
