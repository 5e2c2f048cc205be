// Reading the system's own files: the processor configuration, and the
// bounded read that every document file shares.
#pragma once

#include <cstdint>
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

// Reads the open file whole into *out, at most `maximum` bytes (ReadBounded),
// judging it by fstat before any read. Fails with `invalid`, followed by the
// file's own fault when it has one, so that an operator sees what is wrong
// without a byte of the contents: ": is a directory"; ": is larger than the
// <maximum>-byte limit (<size> bytes)" for a regular file; ": is not a
// regular file" for a pipe or device that gives nothing or does not end
// within the limit (its size is unknown). Any other failure is `invalid`
// alone.
base::Error ReadDocumentFile(int fd, int64_t maximum, const base::Error& invalid, std::string* out);

}  // namespace morv::config
