// UTF-8 decoding with the conventions of the rest of the system: an invalid
// sequence (bad lead or continuation byte, overlong form, surrogate, beyond
// U+10FFFF, truncated) decodes as U+FFFD with width 1, so that a caller can
// step over it byte by byte. Pure; thread-safe.
#pragma once

#include <cstddef>
#include <string_view>

namespace morv::base {

inline constexpr char32_t kRuneError = 0xFFFD;

// Decodes the rune at the start of a non-empty text; *width gets its length.
char32_t DecodeRune(std::string_view s, size_t* width);

// Whether the rune counts as printable: a letter, mark, number, punctuation
// or symbol, or U+0020. Spaces other than U+0020, controls, format
// characters, private use, surrogates and unassigned code points do not.
bool IsPrintRune(char32_t r);

}  // namespace morv::base
