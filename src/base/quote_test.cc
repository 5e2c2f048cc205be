/*
 * Compares quoted output with literal expected texts, in a table that runs from ASCII escapes
 * through printable and non-printable Unicode to invalid UTF-8. A second test then probes the
 * printability predicate directly, at values where its answer changes or where the number is no
 * character at all.
 */
#include "base/quote.h"

#include <gtest/gtest.h>

#include "base/utf8.h"

namespace morv::base {
namespace {

TEST(Quote, MatchesGoStrconvQuote) {
  const struct {
    // A std::string and not a C string, so that the input starting with a NUL byte keeps its
    // length of four.
    std::string in;
    const char* want;
  } cases[] = {
      {"", R"("")"},
      {"serve", R"("serve")"},
      {"a b", R"("a b")"},
      {"say \"hi\"\\", R"("say \"hi\"\\")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\0\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
      {"\xc2\x80\xc2\x9f", R"("\u0080\u009f")"},  // C1 controls
      {"caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac", "\"caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac\""},
      {"\xce\xb1\xd0\x96\xd7\x90\xd8\xb9",
       "\"\xce\xb1\xd0\x96\xd7\x90\xd8\xb9\""},  // Greek, Cyrillic, Hebrew, Arabic
      {"\xc2\xa0", R"("\u00a0")"},               // no-break space
      {"\xc2\xad", R"("\u00ad")"},               // soft hyphen
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"\xef\xbb\xbf", R"("\ufeff")"},               // byte order mark
      {"\xe2\x80\x8b", R"("\u200b")"},               // zero width space
      {"\xee\x80\x80", R"("\ue000")"},               // private use
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},  // emoji
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},       // language tag
      {"\xf0\x90\x80\x8c", R"("\U0001000c")"},       // unassigned
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},          // U+FFFD itself is printable
      {"\xff", R"("\xff")"},
      {"a\xc3", R"("a\xc3")"},                        // truncated
      {"\xc0\xaf", R"("\xc0\xaf")"},                  // overlong
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},          // surrogate
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // beyond U+10FFFF
  };
  for (const auto& c : cases) {
    // The expected text serves as the failure message because control bytes are already escaped in
    // it, while the input holds them raw.
    EXPECT_EQ(Quote(c.in), c.want) << c.want;
  }
}

TEST(IsPrintRune, Boundaries) {
  EXPECT_TRUE(IsPrintRune(' '));
  EXPECT_TRUE(IsPrintRune('~'));
  EXPECT_FALSE(IsPrintRune(0x7F));
  EXPECT_FALSE(IsPrintRune(0x3000));  // ideographic space
  EXPECT_TRUE(IsPrintRune(0x4E00));
  // A surrogate, two noncharacters and a value past U+10FFFF: the predicate must answer false for
  // these and not presume a valid code point.
  EXPECT_FALSE(IsPrintRune(0xD800));
  EXPECT_FALSE(IsPrintRune(0xFFFF));
  EXPECT_FALSE(IsPrintRune(0x10FFFF));
  EXPECT_FALSE(IsPrintRune(0x110000));
}

}  // namespace
}  // namespace morv::base
