/*
 * Has mkdtemp turn the pattern's trailing X's into a fresh name, kept in path_ for operator/ and
 * for the recursive removal on destruction.
 */
#include "testkit/temp_dir.h"

#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace morv::testkit {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "morv-test-XXXXXX").string();
  // mkdtemp makes the directory with mode 0700.
  if (mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("mkdtemp " + pattern + ": " + std::strerror(errno));
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::operator/(std::string_view name) const {
  return path_ + "/" + std::string(name);
}

}  // namespace morv::testkit
