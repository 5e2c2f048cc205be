#include "config/utf8.h"

#include "base/utf8.h"

namespace morv::config {

bool ValidUtf8(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    size_t width;
    // A genuine U+FFFD decodes with width 3; only width 1 marks a bad byte.
    if (base::DecodeRune(text.substr(i), &width) == base::kRuneError && width == 1) return false;
    i += width;
  }
  return true;
}

}  // namespace morv::config
