/*
 * Decodes one UTF-8 sequence at a time and looks code points up in a sorted range table. The
 * decoder sets the width to 1 up front and raises it only once a sequence has passed its checks,
 * so each error return already carries the right width.
 */
#include "base/utf8.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace morv::base {
namespace {

struct RuneRange {
  char32_t lo, hi;
};

constexpr RuneRange kPrintable[] = {
#include "base/printable_table.inc"
};

}  // namespace

char32_t DecodeRune(std::string_view s, size_t* width) {
  const auto b = [&](size_t i) { return uint8_t(s[i]); };
  const auto cont = [&](size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
  *width = 1;
  const uint8_t b0 = b(0);
  if (b0 < 0x80) return b0;
  // C0 and C1 could only encode values below 0x80, so they are not valid leads.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (!cont(1)) return kRuneError;
    *width = 2;
    return char32_t(b0 & 0x1F) << 6 | (b(1) & 0x3F);
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (!cont(1) || !cont(2)) return kRuneError;
    const char32_t r = char32_t(b0 & 0x0F) << 12 | char32_t(b(1) & 0x3F) << 6 | (b(2) & 0x3F);
    // For example, E0 80 80 yields 0, an overlong form.
    if (r < 0x800 || (r >= 0xD800 && r <= 0xDFFF)) return kRuneError;
    *width = 3;
    return r;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return kRuneError;
    const char32_t r = char32_t(b0 & 0x07) << 18 | char32_t(b(1) & 0x3F) << 12 |
                       char32_t(b(2) & 0x3F) << 6 | (b(3) & 0x3F);
    if (r < 0x10000 || r > 0x10FFFF) return kRuneError;
    *width = 4;
    return r;
  }
  return kRuneError;
}

bool IsPrintRune(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  // Finds the first range starting above r; the one before it is the only candidate, provided the
  // table is sorted without overlaps.
  const auto* it = std::upper_bound(std::begin(kPrintable), std::end(kPrintable), r,
                                    [](char32_t v, const RuneRange& g) { return v < g.lo; });
  return it != std::begin(kPrintable) && r <= std::prev(it)->hi;
}

}  // namespace morv::base
