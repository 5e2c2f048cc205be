#include "config/utf8.h"

#include <gtest/gtest.h>

namespace morv {
namespace {

TEST(DecodeRune, Table) {
  struct Case {
    std::string_view bytes;
    char32_t rune;
    size_t size;
  };
  const Case cases[] = {
      {"a", 'a', 1},
      {"\xc3\xa9", 0xE9, 2},
      {"\xe2\x82\xac", 0x20AC, 3},
      {"\xef\xbf\xbd", 0xFFFD, 3},  // a real U+FFFD
      {"\xf0\x9f\x98\x80", 0x1F600, 4},
      {"\xf4\x8f\xbf\xbf", 0x10FFFF, 4},
      {"\xc0\xaf", kRuneError, 1},      // overlong
      {"\xe0\x80\xaf", kRuneError, 1},  // overlong
      {"\xed\xa0\x80", kRuneError, 1},  // surrogate
      {"\xf4\x90\x80\x80", kRuneError, 1},  // above U+10FFFF
      {"\xe2\x82", kRuneError, 1},      // cut off
      {"\xe2\x82" "a", kRuneError, 1},
      {"\x80", kRuneError, 1},
      {"\xff", kRuneError, 1},
  };
  for (const Case& c : cases) {
    const DecodedRune r = decodeRune(c.bytes);
    EXPECT_EQ(r.rune, c.rune);
    EXPECT_EQ(r.size, c.size);
  }
}

TEST(ValidUTF8, WholeText) {
  EXPECT_TRUE(validUTF8(""));
  EXPECT_TRUE(validUTF8("plain \xc3\xa9\xf0\x9f\x98\x80"));
  EXPECT_FALSE(validUTF8("plain \xc3"));
  EXPECT_FALSE(validUTF8("\xed\xbf\xbf tail"));
}

}  // namespace
}  // namespace morv
