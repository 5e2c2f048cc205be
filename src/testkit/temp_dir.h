// TempDir: a fresh private directory (mode 0700) under the temporary
// directory for one test, removed with everything in it on destruction.
// Not thread-safe to create or destroy; its path may be read from any thread.
#pragma once

#include <string>
#include <string_view>

namespace morv::testkit {

class TempDir {
 public:
  // Throws std::runtime_error when no directory can be made.
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // The path of name inside the directory.
  std::string operator/(std::string_view name) const;

 private:
  std::string path_;
};

}  // namespace morv::testkit
