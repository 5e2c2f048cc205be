#include "config/config_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/oserror.h"
#include "base/unique_fd.h"
#include "config/json_reader.h"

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

base::Error ReadDocumentFile(int fd, int64_t maximum, const base::Error& invalid,
                             std::string* out) {
  out->clear();
  struct stat st;
  if (fstat(fd, &st) != 0) return invalid;
  if (S_ISDIR(st.st_mode)) return invalid.Suffixed("is a directory");
  const auto too_large = [&](off_t size) {
    return invalid.Suffixed("is larger than the " + std::to_string(maximum) + "-byte limit (" +
                            std::to_string(size) + " bytes)");
  };
  const bool regular = S_ISREG(st.st_mode);
  if (regular && st.st_size > maximum) return too_large(st.st_size);
  if (ReadBounded(fd, maximum, out)) {
    // A regular file that grew past the limit while it was read.
    if (regular && fstat(fd, &st) == 0 && st.st_size > maximum) return too_large(st.st_size);
    return regular ? invalid : invalid.Suffixed("is not a regular file");
  }
  if (!regular && out->empty()) return invalid.Suffixed("is not a regular file");
  return {};
}

}  // namespace morv::config
