/*
 * Runs ValidUtf8 over one table of well-formed and malformed byte strings.
 */
#include "config/utf8.h"

#include <gtest/gtest.h>

namespace morv::config {
namespace {

TEST(ValidUTF8, Table) {
  struct Case {
    std::string_view text;
    bool valid;
  };
  // F4 8F BF BF encodes U+10FFFF, the last code point, and F4 90 80 80 would be the next. E2 82
  // lacks its third byte, whether the text ends there or an "a" follows.
  const Case cases[] = {
      {"", true},
      {"plain \xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", true},
      {"\xef\xbf\xbd", true},  // a real U+FFFD
      {"\xf4\x8f\xbf\xbf", true},
      {"\xc0\xaf", false},          // overlong
      {"\xe0\x80\xaf", false},      // overlong
      {"\xed\xa0\x80", false},      // surrogate
      {"\xf4\x90\x80\x80", false},  // above U+10FFFF
      {"tail \xe2\x82", false},     // cut off
      {"\xe2\x82"
       "a",
       false},
      {"\x80", false},
      {"\xff", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ValidUtf8(c.text), c.valid) << testing::PrintToString(c.text);
}

}  // namespace
}  // namespace morv::config
