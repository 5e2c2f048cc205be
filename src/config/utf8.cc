#include "config/utf8.h"

#include <cstdint>

namespace morv {
namespace {

bool continuation(uint8_t b) { return (b & 0xC0) == 0x80; }

}  // namespace

DecodedRune decodeRune(std::string_view text) {
  constexpr DecodedRune kInvalid{kRuneError, 1};
  const auto byte = [&](std::size_t i) { return static_cast<uint8_t>(text[i]); };
  const uint8_t b0 = byte(0);
  if (b0 < 0x80) return {b0, 1};

  std::size_t size;
  uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    size = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    size = 3;
    if (b0 == 0xE0) lo = 0xA0;  // overlong
    if (b0 == 0xED) hi = 0x9F;  // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    size = 4;
    if (b0 == 0xF0) lo = 0x90;  // overlong
    if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return kInvalid;
  }
  if (text.size() < size || byte(1) < lo || byte(1) > hi) return kInvalid;
  for (std::size_t i = 2; i < size; ++i) {
    if (!continuation(byte(i))) return kInvalid;
  }

  char32_t rune = b0 & (0x7F >> size);
  for (std::size_t i = 1; i < size; ++i) rune = (rune << 6) | (byte(i) & 0x3F);
  return {rune, size};
}

bool validUTF8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    if (static_cast<uint8_t>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    const DecodedRune r = decodeRune(text.substr(i));
    if (r.rune == kRuneError && r.size == 1) return false;
    i += r.size;
  }
  return true;
}

}  // namespace morv
