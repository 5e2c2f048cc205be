// A command's output stream: a function that writes all the given bytes or
// returns the error that stopped it. Standard output and standard error are
// descriptors; tests pass capturing functions instead.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace morv::cli {

using Output = std::function<base::Error(std::string_view bytes)>;

// Writes to a descriptor, retrying short writes; a failure reads
// "write NAME: errno text", e.g. "write /dev/stdout: broken pipe".
Output FdOutput(int fd, std::string name);

}  // namespace morv::cli
