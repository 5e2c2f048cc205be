// Operating-system errors in the system's text form: "open /x: no such file
// or directory". The errno text is the C library's description with its first
// letter lower-cased. Pure; thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace morv::base {

// The text of an errno value, e.g. "permission denied"; "errno N" when the
// value is unknown.
std::string ErrnoText(int errnum);

// "op path: errno text", e.g. OsError("open", "/x", ENOENT).
Error OsError(std::string_view op, std::string_view path, int errnum);

}  // namespace morv::base
