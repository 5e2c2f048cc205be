/*
 * Does arithmetic on instants, held as seconds plus nanoseconds, and on durations, held as one
 * signed nanosecond count, and converts both to text. An instant is shifted by its zone offset,
 * split into civil fields and written left to right; a duration is written backwards from the end
 * of a buffer. Parsing sums unsigned magnitudes and applies the sign last, so that the most
 * negative duration can be read.
 */
#include "base/time.h"

#include <time.h>

#include <chrono>
#include <cstdio>
#include <limits>

namespace morv::base {
namespace {

constexpr int64_t kNanosPerSecond = 1'000'000'000;

// Civil date and time of a count of seconds since the Unix epoch, in a zone
// that is already applied.
struct Civil {
  int64_t year;
  unsigned month, day, hour, minute, second;
};

Civil ToCivil(int64_t unix_seconds) {
  int64_t days = unix_seconds / 86400;
  int64_t rem = unix_seconds % 86400;
  // Division truncates toward zero, so times before the epoch need a borrow: -1 gives day 0 and
  // remainder -1, corrected to day -1 and second 86399.
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  const std::chrono::year_month_day ymd{std::chrono::sys_days{std::chrono::days{days}}};
  return Civil{int(ymd.year()),      unsigned(ymd.month()),     unsigned(ymd.day()),
               unsigned(rem / 3600), unsigned(rem % 3600 / 60), unsigned(rem % 60)};
}

// Appends the digits of v, most significant first, with at least `width`
// digits (zero padded).
void AppendUint(std::string& out, uint64_t v, int width = 1) {
  char buf[24];
  int n = 0;
  // Digits come out lowest first and are copied in reverse below. The do-while gives zero its one
  // digit, and 24 bytes exceed the 20 digits of the largest uint64_t.
  do {
    buf[n++] = char('0' + v % 10);
    v /= 10;
  } while (v != 0);
  for (int i = n; i < width; ++i) out += '0';
  while (n > 0) out += buf[--n];
}

}  // namespace

Duration Sub(Instant a, Instant b) {
  // Seconds differences of instants in years 0..9999 fit easily in int64; the
  // nanosecond total may not, so saturate through 128-bit arithmetic.
  __int128 d = (__int128(a.unix_seconds) - b.unix_seconds) * kNanosPerSecond + (a.nanos - b.nanos);
  if (d > std::numeric_limits<Duration>::max()) return std::numeric_limits<Duration>::max();
  if (d < std::numeric_limits<Duration>::min()) return std::numeric_limits<Duration>::min();
  return Duration(d);
}

Instant Add(Instant i, Duration d) {
  int64_t secs = d / kNanosPerSecond;
  int64_t nanos = i.nanos + d % kNanosPerSecond;
  // The remainder has the sign of d, so with i.nanos in 0..999999999 the sum is off by less than
  // one second either way, and a single borrow or carry restores the range.
  if (nanos < 0) {
    nanos += kNanosPerSecond;
    --secs;
  } else if (nanos >= kNanosPerSecond) {
    nanos -= kNanosPerSecond;
    ++secs;
  }
  return Instant{i.unix_seconds + secs, int32_t(nanos)};
}

Instant SystemWallNow() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return Instant{int64_t(ts.tv_sec), int32_t(ts.tv_nsec)};
}

int32_t LocalUtcOffsetSeconds(Instant at) {
  // Read the zone rules once; localtime_r alone need not re-read them.
  static const bool kZoneLoaded = (tzset(), true);
  (void)kZoneLoaded;
  time_t t = time_t(at.unix_seconds);
  tm local{};
  // A time the C library cannot convert is treated as UTC.
  if (localtime_r(&t, &local) == nullptr) return 0;
  return int32_t(local.tm_gmtoff);
}

std::string FormatRFC3339Nano(Instant instant, int32_t utc_offset_seconds) {
  // Adding the offset first lets the plain UTC calendar arithmetic yield local fields.
  const Civil c = ToCivil(instant.unix_seconds + utc_offset_seconds);
  std::string out;
  out.reserve(40);
  if (c.year < 0) {
    out += '-';
    AppendUint(out, uint64_t(-c.year), 4);
  } else {
    AppendUint(out, uint64_t(c.year), 4);
  }
  out += '-';
  AppendUint(out, c.month, 2);
  out += '-';
  AppendUint(out, c.day, 2);
  out += 'T';
  AppendUint(out, c.hour, 2);
  out += ':';
  AppendUint(out, c.minute, 2);
  out += ':';
  AppendUint(out, c.second, 2);
  if (instant.nanos != 0) {
    char frac[10];
    std::snprintf(frac, sizeof frac, "%09d", int(instant.nanos));
    // Strips trailing zeros, so 120000000 prints as ".12". The loop stops inside the buffer
    // because nanos is not zero here.
    int len = 9;
    while (frac[len - 1] == '0') --len;
    out += '.';
    out.append(frac, size_t(len));
  }
  if (utc_offset_seconds == 0) {
    out += 'Z';
  } else {
    // The offset is cut to whole minutes before its sign is taken: -19800 becomes -330 and prints
    // as "-05:30".
    int32_t minutes = utc_offset_seconds / 60;
    out += minutes < 0 ? '-' : '+';
    if (minutes < 0) minutes = -minutes;
    AppendUint(out, uint64_t(minutes / 60), 2);
    out += ':';
    AppendUint(out, uint64_t(minutes % 60), 2);
  }
  return out;
}

namespace {

constexpr uint64_t kMagnitudeLimit = uint64_t{1} << 63;

// Consumes leading decimal digits; false on overflow past 1<<63.
bool LeadingInt(std::string_view& s, uint64_t* x) {
  size_t i = 0;
  uint64_t v = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    // Tested before multiplying, so that v * 10 cannot wrap. The value 2^63 itself is accepted,
    // being the magnitude of the lowest duration.
    if (v > kMagnitudeLimit / 10) return false;
    v = v * 10 + uint64_t(s[i] - '0');
    if (v > kMagnitudeLimit) return false;
  }
  s.remove_prefix(i);
  *x = v;
  return true;
}

// Consumes leading fraction digits; digits beyond 63 bits of precision are
// consumed but ignored.
void LeadingFraction(std::string_view& s, uint64_t* x, double* scale) {
  size_t i = 0;
  uint64_t v = 0;
  double sc = 1;
  bool overflow = false;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    // Keeps consuming digits but leaves v and sc alone, so that v / sc remains the fraction read
    // so far; "25" ends as 25 and 100.
    if (overflow) continue;
    if (v > (kMagnitudeLimit - 1) / 10) {
      overflow = true;
      continue;
    }
    uint64_t y = v * 10 + uint64_t(s[i] - '0');
    if (y > kMagnitudeLimit) {
      overflow = true;
      continue;
    }
    v = y;
    sc *= 10;
  }
  s.remove_prefix(i);
  *x = v;
  *scale = sc;
}

uint64_t UnitNanos(std::string_view unit) {
  if (unit == "ns") return uint64_t(kNanosecond);
  // Accepts both the micro sign U+00B5 and the Greek letter mu U+03BC, which look alike.
  if (unit == "us" || unit == "\u00b5s" || unit == "\u03bcs") return uint64_t(kMicrosecond);
  if (unit == "ms") return uint64_t(kMillisecond);
  if (unit == "s") return uint64_t(kSecond);
  if (unit == "m") return uint64_t(kMinute);
  if (unit == "h") return uint64_t(kHour);
  // Zero marks an unknown unit; the caller must test for it before dividing by the result.
  return 0;
}

bool IsDigitOrDot(char c) { return c == '.' || (c >= '0' && c <= '9'); }

}  // namespace

std::optional<Duration> ParseDuration(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number allowed without a unit, with or without a sign.
  if (s == "0") return Duration{0};
  if (s.empty()) return std::nullopt;
  uint64_t total = 0;
  while (!s.empty()) {
    if (!IsDigitOrDot(s[0])) return std::nullopt;
    uint64_t whole = 0;
    const size_t before_int = s.size();
    if (!LeadingInt(s, &whole)) return std::nullopt;
    // Comparing lengths tells missing digits from a value of 0: ".5s" and "1.s" pass, ".s" does
    // not.
    const bool has_int = s.size() != before_int;

    uint64_t frac = 0;
    double scale = 1;
    bool has_frac = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      const size_t before_frac = s.size();
      LeadingFraction(s, &frac, &scale);
      has_frac = s.size() != before_frac;
    }
    if (!has_int && !has_frac) return std::nullopt;

    // A unit runs up to the next digit or point, which is how "1h30m" splits into two terms.
    size_t unit_len = 0;
    while (unit_len < s.size() && !IsDigitOrDot(s[unit_len])) ++unit_len;
    if (unit_len == 0) return std::nullopt;
    const uint64_t unit = UnitNanos(s.substr(0, unit_len));
    s.remove_prefix(unit_len);
    if (unit == 0) return std::nullopt;

    // Dividing the limit keeps the product below from overflowing.
    if (whole > kMagnitudeLimit / unit) return std::nullopt;
    uint64_t v = whole * unit;
    if (frac > 0) {
      // A double is exact to the nanosecond for fractions of the largest
      // unit (3.6e12 ns per hour).
      v += uint64_t(double(frac) * (double(unit) / scale));
      if (v > kMagnitudeLimit) return std::nullopt;
    }
    total += v;
    if (total > kMagnitudeLimit) return std::nullopt;
  }
  if (neg) return Duration(0 - total);  // 1<<63 maps to the minimum
  // Without a minus sign 2^63 does not fit, as the largest duration is 2^63-1.
  if (total > kMagnitudeLimit - 1) return std::nullopt;
  return Duration(total);
}

namespace {

// Writes the fraction v / 10^prec without trailing zeros (and without the
// point when it is zero) in front of *w; returns v / 10^prec.
uint64_t PrependFraction(char* buf, int* w, uint64_t v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const uint64_t digit = v % 10;
    // Stays false through the trailing zeros; once a digit is written, later zeros are kept, so 50
    // at precision 3 gives ".05".
    print = print || digit != 0;
    if (print) buf[--*w] = char('0' + digit);
    v /= 10;
  }
  if (print) buf[--*w] = '.';
  return v;
}

void PrependInt(char* buf, int* w, uint64_t v) {
  do {
    buf[--*w] = char('0' + v % 10);
    v /= 10;
  } while (v != 0);
}

}  // namespace

std::string FormatDuration(Duration d) {
  // Largest text: -2562047h47m16.854775808s.
  char buf[32];
  // w is the index of the first byte used; each write moves it down, so the text is built from its
  // last character.
  int w = sizeof buf;
  const bool neg = d < 0;
  // Negating as unsigned also works for the minimum, whose magnitude 2^63 has no signed form.
  uint64_t u = neg ? 0 - uint64_t(d) : uint64_t(d);
  if (u < uint64_t(kSecond)) {
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) return "0s";
    if (u < uint64_t(kMicrosecond)) {
      buf[--w] = 'n';
    } else if (u < uint64_t(kMillisecond)) {
      prec = 3;
      // The two UTF-8 bytes go in reversed, because the buffer fills backwards.
      buf[--w] = '\xb5';  // U+00B5 micro sign, two bytes
      buf[--w] = '\xc2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    u = PrependFraction(buf, &w, u, prec);
    PrependInt(buf, &w, u);
  } else {
    buf[--w] = 's';
    // For 90.5 seconds this writes ".5" and leaves 90; then 30 goes in front, and the remaining 1
    // becomes the minutes, giving "1m30.5s".
    u = PrependFraction(buf, &w, u, 9);
    PrependInt(buf, &w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      PrependInt(buf, &w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        // Hours are the largest unit and are not reduced further, so 100 hours print as
        // "100h0m0s".
        PrependInt(buf, &w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - size_t(w));
}

}  // namespace morv::base
