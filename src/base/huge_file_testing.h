// Test helper: files that report the largest size a file can have, 2^63-1
// bytes, while holding no data, as sparse files on tmpfs, XFS or btrfs do.
// Such a file passes every regular-file test; code that does arithmetic on
// its reported size overflows.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <limits>
#include <string>
#include <system_error>

#include "base/unique_fd.h"

namespace morv::base {

// A private directory (mode 0700) on tmpfs, /dev/shm, where the system has
// one, else under the temporary directory; removed with its contents.
class HugeFileDir {
 public:
  HugeFileDir() {
    const std::filesystem::path base = std::filesystem::is_directory("/dev/shm")
                                           ? std::filesystem::path("/dev/shm")
                                           : std::filesystem::temp_directory_path();
    std::string pattern = (base / "morv-huge-XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~HugeFileDir() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  HugeFileDir(const HugeFileDir&) = delete;
  HugeFileDir& operator=(const HugeFileDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

  // Creates `name` with mode 0600 and a size of 2^63-1 bytes. Returns an
  // empty text, or why it could not (for a test to skip with).
  std::string Make(const std::string& name) const {
    if (path_.empty()) return "no temporary directory for a huge sparse file";
    const std::string file = *this / name;
    const UniqueFd fd(open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fd) return "create " + file + ": " + std::strerror(errno);
    const bool grown = ftruncate(fd.get(), std::numeric_limits<off_t>::max()) == 0;
    const int err = errno;
    if (!grown) {
      return "the file system under " + path_ + " refuses a sparse file of 2^63-1 bytes (" +
             std::strerror(err) + ")";
    }
    return {};
  }

 private:
  std::string path_;
};

}  // namespace morv::base
