/*
 * Table-driven checks of the duration parser and formatter, the RFC 3339 formatter, and the
 * arithmetic on instants. Each table row pairs an input with the exact result, and the loop below
 * it prints the input or the wanted text on a mismatch. The duration tests lean on each other:
 * every text expected of FormatDuration is also fed back through ParseDuration and must give the
 * same count. Only the last test reads the real clock, so it checks bounds instead of values.
 */
#include "base/time.h"

#include <limits>

#include <gtest/gtest.h>

namespace morv::base {
namespace {

// The largest count, 9223372036854775807 ns, is a little over 292 years.
constexpr Duration kMax = std::numeric_limits<Duration>::max();
// Its magnitude is one more than kMax, so negating it overflows a signed 64-bit value; the rows
// that use it catch code that parses or prints through a signed magnitude.
constexpr Duration kMin = std::numeric_limits<Duration>::min();

TEST(ParseDuration, Accepted) {
  // Several rows pin down precision. 2^53 + 1 ns has no exact double, so whole numbers must stay
  // in integers. The nineteen threes of an hour fall about 0.00000012 ns short of 20 minutes and
  // must still give 20 minutes, while 0.8301034832854775807h ends in 372539827.7 ns and is cut to
  // 372539827, not rounded up.
  const struct {
    const char* text;
    Duration want;
  } cases[] = {
      {"0", 0},
      {"+0", 0},
      {"-0", 0},
      {"0s", 0},
      {"5s", 5 * kSecond},
      {"30s", 30 * kSecond},
      {"1478s", 1478 * kSecond},
      {"-5s", -5 * kSecond},
      {"+5s", 5 * kSecond},
      {"5.0s", 5 * kSecond},
      {"5.6s", 5 * kSecond + 600 * kMillisecond},
      {"5.s", 5 * kSecond},
      {".5s", 500 * kMillisecond},
      {"1.004s", 1 * kSecond + 4 * kMillisecond},
      {"100.00100s", 100 * kSecond + 1 * kMillisecond},
      {"10ns", 10},
      {"11us", 11 * kMicrosecond},
      {"12\u00b5s", 12 * kMicrosecond},  // micro sign
      {"12\u03bcs", 12 * kMicrosecond},  // Greek mu
      {"13ms", 13 * kMillisecond},
      {"14s", 14 * kSecond},
      {"15m", 15 * kMinute},
      {"16h", 16 * kHour},
      {"3h30m", 3 * kHour + 30 * kMinute},
      {"10.5s4m", 4 * kMinute + 10 * kSecond + 500 * kMillisecond},
      {"-2m3.4s", -(2 * kMinute + 3 * kSecond + 400 * kMillisecond)},
      {"1h2m3s4ms5us6ns",
       kHour + 2 * kMinute + 3 * kSecond + 4 * kMillisecond + 5 * kMicrosecond + 6},
      {"39h9m14.425s", 39 * kHour + 9 * kMinute + 14 * kSecond + 425 * kMillisecond},
      {"52763797000ns", 52763797000},
      {"0.3333333333333333333h", 20 * kMinute},
      {"9007199254740993ns", (Duration{1} << 53) + 1},
      {"9223372036854775807ns", kMax},
      {"9223372036854775.807us", kMax},
      {"9223372036s854ms775us807ns", kMax},
      {"-9223372036854775808ns", kMin},
      {"-9223372036854775.808us", kMin},
      {"0.100000000000000000000h", 6 * kMinute},
      {"0.830103483285477580700h", 49 * kMinute + 48 * kSecond + 372539827},
      {"5m0s", 5 * kMinute},
  };
  for (const auto& c : cases) {
    const std::optional<Duration> got = ParseDuration(c.text);
    // ASSERT ends the test here, because reading an empty optional on the next line would be
    // undefined.
    ASSERT_TRUE(got.has_value()) << c.text;
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

TEST(ParseDuration, Refused) {
  // The overflow rows fail at different points: 3000000h is 1.08e19 ns, which fits in 64 unsigned
  // bits but not in a Duration; 18446744073709551616 is 2^64, which would wrap to 0; and in
  // 9223372036854775807ns1ns each part fits but the sum is one too large.
  for (const char* text : {"",
                           "3",
                           "-",
                           "s",
                           ".",
                           "-.",
                           ".s",
                           "+.s",
                           "1d",
                           "1.5",
                           "3000000h",
                           "9223372036854775808ns",
                           "9223372036854775807ns1ns",
                           "-9223372036854775809ns",
                           "18446744073709551616ns",
                           "1 s",
                           " 1s",
                           "1s ",
                           "1S",
                           "1\u00b5",
                           "0x1s",
                           "1e3s"}) {
    EXPECT_FALSE(ParseDuration(text).has_value()) << text;
  }
}

TEST(FormatDuration, Texts) {
  const struct {
    Duration d;
    const char* want;
  } cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {1100, "1.1\u00b5s"},
      {kMicrosecond, "1\u00b5s"},
      {2200 * kMicrosecond, "2.2ms"},
      {300 * kMillisecond, "300ms"},
      {1500 * kMillisecond, "1.5s"},
      {30 * kSecond, "30s"},
      {5 * kMinute, "5m0s"},
      {5 * kMinute + 1, "5m0.000000001s"},
      {kHour, "1h0m0s"},
      {4 * kMinute + 5 * kSecond + 1 * kMillisecond, "4m5.001s"},
      {5 * kHour + 6 * kMinute + 7001 * kMillisecond, "5h6m7.001s"},
      {8 * kMinute + 1, "8m0.000000001s"},
      {-1, "-1ns"},
      {-2 * kMicrosecond, "-2\u00b5s"},
      {-kSecond, "-1s"},
      {kMax, "2562047h47m16.854775807s"},
      {kMin, "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatDuration(c.d), c.want) << c.d;
    // The round trip shows that no digit is lost, even at kMin, whose text must be accepted
    // although its magnitude exceeds kMax.
    const std::optional<Duration> back = ParseDuration(c.want);
    ASSERT_TRUE(back.has_value()) << c.want;
    EXPECT_EQ(*back, c.d) << c.want;
  }
}

TEST(FormatRFC3339Nano, ZonesAndFractions) {
  // 2024-03-01T12:00:00Z
  const int64_t noon = 1709294400;
  // 120 ns is .000000120, so the leading zeros stay and only the last one goes. Thirteen hours
  // before noon on 1 March lands on 29 February, which checks the leap year, and second -1 must
  // round down to the previous day instead of towards zero.
  const struct {
    Instant at;
    int32_t offset;
    const char* want;
  } cases[] = {
      {{noon, 0}, 0, "2024-03-01T12:00:00Z"},
      {{noon, 500000000}, 0, "2024-03-01T12:00:00.5Z"},
      {{noon, 120}, 0, "2024-03-01T12:00:00.00000012Z"},
      {{noon, 999999999}, 0, "2024-03-01T12:00:00.999999999Z"},
      {{noon, 0}, 7200, "2024-03-01T14:00:00+02:00"},
      {{noon, 0}, -(5 * 3600 + 30 * 60), "2024-03-01T06:30:00-05:30"},
      {{noon - 13 * 3600, 1000}, 0, "2024-02-29T23:00:00.000001Z"},
      {{0, 0}, 0, "1970-01-01T00:00:00Z"},
      {{-1, 0}, 0, "1969-12-31T23:59:59Z"},
      {Instant{}, 0, "0001-01-01T00:00:00Z"},
      {{253402300799, 0}, 0, "9999-12-31T23:59:59Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatRFC3339Nano(c.at, c.offset), c.want);
  }
}

TEST(Instant, SubSaturatesAndAddCarries) {
  // The nanosecond parts are chosen so that a is later while its fraction is smaller: 100.9 s
  // against 99.95 s. Sub has to combine 1 s with -50 ms to reach 950 ms.
  const Instant a{100, 900'000'000};
  const Instant b{99, 950'000'000};
  EXPECT_EQ(Sub(a, b), 950 * kMillisecond);
  EXPECT_EQ(Sub(b, a), -950 * kMillisecond);
  // The span is 315537897599 s, about 3.2e20 ns, far outside the Duration range, so the result
  // sticks at the limit on either side.
  EXPECT_EQ(Sub(Instant{253402300799, 0}, Instant{}), kMax);
  EXPECT_EQ(Sub(Instant{}, Instant{253402300799, 0}), kMin);

  // 900 ms + 200 ms carries into the seconds; the next line borrows instead, as 900 ms - 950 ms
  // would leave nanos negative.
  EXPECT_EQ(Add(a, 200 * kMillisecond), (Instant{101, 100'000'000}));
  EXPECT_EQ(Add(a, -950 * kMillisecond), b);
  EXPECT_EQ(Add(b, -kHour), (Instant{99 - 3600, 950'000'000}));
  // The seconds differ by 9223372037 here, which already overflows when turned into nanoseconds;
  // only after adding the fraction difference of -145224193 ns does the total fit, at exactly
  // kMax.
  EXPECT_EQ(Sub(Add(b, kMax), b), kMax);
}

TEST(SystemWallNow, FollowsRealtime) {
  const Instant now = SystemWallNow();
  // Needs a host whose clock is set; a machine that starts at 1970 fails here.
  EXPECT_GT(now.unix_seconds, 1700000000);  // after 2023
  EXPECT_GE(now.nanos, 0);
  EXPECT_LT(now.nanos, 1'000'000'000);
}

}  // namespace
}  // namespace morv::base
