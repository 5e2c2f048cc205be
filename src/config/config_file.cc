#include "config/config_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/oserror.h"
#include "base/unique_fd.h"

namespace morv::config {

base::Error ReadProcessorConfig(const std::string& path, Config* out) {
  *out = Config{};
  int fd;
  do {
    fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return base::OsError("open", path, errno).Prefixed("open config");
  const base::UniqueFd file(fd);
  base::Error err = ParseConfig(file.get(), out);
  if (err) return err.Prefixed("parse config");
  return {};
}

}  // namespace morv::config
