// Points in time (RFC 3339) and duration texts ("1m30s", "7.5s").
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tavrin {

// A point in time with the UTC offset it was read or written with.
// The zero value is January 1 of year 1, 00:00:00 UTC.
struct Timestamp {
  static constexpr int64_t kZeroUnix = -62135596800;  // 0001-01-01T00:00:00Z
  int64_t unixSeconds = kZeroUnix;  // the instant, seconds since 1970 (UTC)
  int32_t nanos = 0;                 // 0..999999999
  int32_t offsetSeconds = 0;         // east of UTC; 0 is written as "Z"

  bool isZero() const { return unixSeconds == kZeroUnix && nanos == 0; }
  bool operator==(const Timestamp&) const = default;

  static Timestamp nowUTC();
};

// "2026-12-16T23:43:05.12Z": fraction trimmed of trailing zeros (left out
// when zero), "Z" for a zero offset, otherwise "+hh:mm"/"-hh:mm".
std::string formatRFC3339(const Timestamp& t);
// Strict RFC 3339 date-time: upper-case T and Z, optional fraction
// (1 to 9 digits), Z or +hh:mm/-hh:mm. The offset is kept.
Result<Timestamp> parseRFC3339(std::string_view s);

using Nanos = std::chrono::nanoseconds;

// Parses a duration text: optional sign, then one or more decimal numbers
// each with an optional fraction and a unit (h, m, s, ms, us, µs, ns).
Result<Nanos> parseDuration(std::string_view s);
// Short unit form: "10s", "5m0s", "1h0m0s", "7.5s", "1.5ms", "0s".
std::string formatDuration(Nanos d);

}  // namespace tavrin
