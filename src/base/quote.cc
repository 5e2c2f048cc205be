/*
 * Quotes a text in one pass, rune by rune, choosing for each its raw bytes, a short escape or a
 * hex escape.
 */
#include "base/quote.h"

#include "base/utf8.h"

namespace morv::base {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Writes the low digits * 4 bits of v, highest digit first: 0x1f with two digits uses shifts 4 and
// 0.
void AppendHex(std::string& out, uint32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(v >> shift) & 0xF];
}

}  // namespace

std::string Quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  while (!text.empty()) {
    size_t width = 1;
    const char32_t r = DecodeRune(text, &width);
    const std::string_view raw = text.substr(0, width);
    text.remove_prefix(width);
    // Width 1 marks an undecodable byte; a real U+FFFD takes three bytes and passes as printable.
    if (r == kRuneError && width == 1) {
      out += "\\x";
      AppendHex(out, uint8_t(raw[0]), 2);
      continue;
    }
    // Must precede the printable test, which would let both characters through unescaped.
    if (r == '"' || r == '\\') {
      out += '\\';
      out += char(r);
      continue;
    }
    if (IsPrintRune(r)) {
      out += raw;
      continue;
    }
    switch (r) {
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (r < ' ' || r == 0x7F) {
          out += "\\x";
          AppendHex(out, r, 2);
        } else if (r < 0x10000) {
          out += "\\u";
          AppendHex(out, r, 4);
        } else {
          out += "\\U";
          AppendHex(out, r, 8);
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace morv::base
