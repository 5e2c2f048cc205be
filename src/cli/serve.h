// The serve command's loading steps, shared with the configuration check.
#pragma once

#include <string>

#include "base/error.h"
#include "config/config.h"

namespace morv::cli {

// Opens and parses the processor configuration at path: "open config: %w"
// when it cannot be opened, "parse config: %w" when it is invalid. The file
// is closed before returning.
Error loadConfig(const std::string& path, Config* out);

}  // namespace morv::cli
