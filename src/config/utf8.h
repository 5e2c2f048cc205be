// UTF-8 decoding as the system's text rules need it: no overlong forms, no
// surrogate code points, nothing above U+10FFFF. Pure; thread-safe.
#pragma once

#include <cstddef>
#include <string_view>

namespace morv {

inline constexpr char32_t kRuneError = 0xFFFD;

struct DecodedRune {
  char32_t rune;
  std::size_t size;  // bytes consumed, at least 1
};

// The first rune of text, which must not be empty. An invalid or cut-off
// sequence yields {kRuneError, 1}, so a caller can step over one bad byte.
DecodedRune decodeRune(std::string_view text);

bool validUTF8(std::string_view text);

}  // namespace morv
