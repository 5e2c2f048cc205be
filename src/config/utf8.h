// Whole-text UTF-8 validity on top of base/utf8.h. Pure; thread-safe.
#pragma once

#include <string_view>

namespace morv::config {

// True when every byte belongs to a well-formed sequence (no overlong form,
// no surrogate, nothing above U+10FFFF).
bool ValidUtf8(std::string_view text);

}  // namespace morv::config
