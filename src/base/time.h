// Instants, durations and their text forms.
//
// Duration: signed 64-bit nanoseconds. Instant: wall-clock time with
// nanosecond resolution; the default value is the zero instant
// 0001-01-01T00:00:00Z. All functions are pure and thread-safe.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace morv::base {

using Duration = int64_t;
inline constexpr Duration kNanosecond = 1;
inline constexpr Duration kMicrosecond = 1000 * kNanosecond;
inline constexpr Duration kMillisecond = 1000 * kMicrosecond;
inline constexpr Duration kSecond = 1000 * kMillisecond;
inline constexpr Duration kMinute = 60 * kSecond;
inline constexpr Duration kHour = 60 * kMinute;

// Unix seconds of 0001-01-01T00:00:00Z.
inline constexpr int64_t kZeroInstantUnixSeconds = -62135596800;

struct Instant {
  int64_t unix_seconds = kZeroInstantUnixSeconds;
  int32_t nanos = 0;  // 0 .. 999'999'999

  bool IsZero() const { return unix_seconds == kZeroInstantUnixSeconds && nanos == 0; }
  auto operator<=>(const Instant&) const = default;
};

// Nanoseconds since the Unix epoch (no overflow between years 1678 and 2261).
inline int64_t UnixNanos(Instant i) { return i.unix_seconds * 1'000'000'000 + i.nanos; }

// a - b, saturated to the Duration range.
Duration Sub(Instant a, Instant b);
// i + d (no overflow for any instant between years 0 and 9999).
Instant Add(Instant i, Duration d);

// The current wall-clock instant.
Instant SystemWallNow();
// The local zone's offset from UTC in seconds at the given instant.
int32_t LocalUtcOffsetSeconds(Instant at);

// RFC 3339 with the fraction written to nanosecond precision and trailing
// zeros removed (no fraction when zero); "Z" for offset 0, else "+hh:mm".
// The instant is shown in the zone with the given offset.
std::string FormatRFC3339Nano(Instant instant, int32_t utc_offset_seconds = 0);

// Duration text: optional sign, then one or more decimal numbers each with an
// optional fraction and a unit (ns, us, µs, μs, ms, s, m, h); a bare "0".
// Empty text, a number without unit, an unknown unit and overflow fail.
std::optional<Duration> ParseDuration(std::string_view text);
// Shortest unit form: 5m0s, 30s, 1.5s, 300ms, 0s, 1h0m0s, -2µs.
std::string FormatDuration(Duration d);

}  // namespace morv::base
