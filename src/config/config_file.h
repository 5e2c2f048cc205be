// Reading the processor configuration from its file.
#pragma once

#include <string>

#include "base/error.h"
#include "config/config.h"

namespace morv::config {

// Opens and parses the configuration file: "open config: <error>" when it cannot
// be opened, "parse config: <error>" when it is invalid. The file is opened
// non-blocking, so that a FIFO with no writer cannot hang the caller (it
// reads as empty), while a pipe or FIFO with a writer is read to its end. It
// is closed before returning.
base::Error ReadProcessorConfig(const std::string& path, Config* out);

}  // namespace morv::config
