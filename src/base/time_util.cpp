#include "base/time_util.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "base/text.h"

namespace tavrin {

namespace {

constexpr int64_t kSecondsPerDay = 86400;

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  const std::chrono::year_month_day date{std::chrono::year{static_cast<int>(y)}, std::chrono::month{m},
                                         std::chrono::day{d}};
  return std::chrono::sys_days(date).time_since_epoch().count();
}

struct CivilDate {
  int64_t year;
  unsigned month, day;
};

CivilDate civilFromDays(int64_t z) {
  const std::chrono::year_month_day date{std::chrono::sys_days(std::chrono::days(z))};
  return {static_cast<int>(date.year()), static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day())};
}

unsigned daysIn(int64_t year, unsigned month) {
  const std::chrono::year_month_day_last last{std::chrono::year{static_cast<int>(year)},
                                              std::chrono::month_day_last{std::chrono::month{month}}};
  return static_cast<unsigned>(last.day());
}

// Rounds toward minus infinity, where plain division rounds toward zero. floorDiv(-1, 86400) is 0
// - 1 = -1, so the second before 1970 falls on the day before, with 86399 seconds left over.
int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Reads exactly n digits at s[pos].
bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = 0; i < n; ++i) {
    if (!asciiIsDigit(s[pos + i])) return false;
    v = v * 10 + (s[pos + i] - '0');
  }
  out = v;
  return true;
}

// Cutting before quoting bounds the echoed input without splitting an escape sequence.
Error timeError(std::string_view text, std::string_view reason) {
  return Error::make("parsing time " + quoteText(cutText(text)) + ": " + std::string(reason));
}

Error durationError(std::string_view orig) {
  return Error::make("time: invalid duration " + quoteText(cutText(orig)));
}

// 2^63 is one more than the largest int64_t and is the magnitude of the smallest, so it is allowed
// until the sign is applied.
constexpr uint64_t kLimit = uint64_t{1} << 63;

// Leading decimal digits of s; false on overflow.
bool leadingInt(std::string_view& s, uint64_t& x) {
  size_t i = 0;
  x = 0;
  for (; i < s.size() && asciiIsDigit(s[i]); ++i) {
    if (x > kLimit / 10) return false;
    x = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (x > kLimit) return false;
  }
  s.remove_prefix(i);
  return true;
}

// Leading fraction digits of s; digits that would overflow are dropped.
void leadingFraction(std::string_view& s, uint64_t& x, double& scale) {
  size_t i = 0;
  x = 0;
  scale = 1;
  bool overflow = false;
  for (; i < s.size() && asciiIsDigit(s[i]); ++i) {
    if (overflow) continue;
    if (x > (kLimit - 1) / 10) {
      overflow = true;
      continue;
    }
    const uint64_t y = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (y > kLimit) {
      overflow = true;
      continue;
    }
    x = y;
    scale *= 10;
  }
  s.remove_prefix(i);
}

uint64_t unitNanos(std::string_view u) {
  if (u == "ns") return 1;
  // The micro sign and the Greek letter mu look alike but are different code points; both are
  // accepted.
  if (u == "us" || u == "\u00B5s" || u == "\u03BCs") return 1000;
  if (u == "ms") return 1000000;
  if (u == "s") return 1000000000;
  if (u == "m") return 60 * uint64_t{1000000000};
  if (u == "h") return 3600 * uint64_t{1000000000};
  // Zero marks an unknown unit, and parseDuration must test for it before dividing by the result.
  return 0;
}

// Writes the low `prec` digits of v as a fraction, trailing zeros dropped,
// in front of `w` (which grows leftwards); returns v without those digits.
uint64_t fmtFrac(std::string& w, uint64_t v, int prec) {
  std::string frac;
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const auto digit = static_cast<char>(v % 10);
    // Digits come lowest first, so printing starts at the first non-zero one. With v = 1500000 and
    // prec = 6, five zeros are dropped, ".5" is written and 1 is returned.
    print = print || digit != 0;
    if (print) frac.insert(frac.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) w.insert(0, "." + frac);
  return v;
}

void fmtInt(std::string& w, uint64_t v) { w.insert(0, std::to_string(v)); }

}  // namespace

Timestamp Timestamp::nowUTC() {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  Timestamp t;
  // Floor division keeps nanos within 0 to 999999999 even for a clock set before 1970.
  t.unixSeconds = floorDiv(ns, 1000000000);
  t.nanos = static_cast<int32_t>(ns - t.unixSeconds * 1000000000);
  t.offsetSeconds = 0;
  return t;
}

std::string formatRFC3339(const Timestamp& t) {
  // The calendar fields show local time. For 0 seconds with offset -3600, local is -3600, days is
  // -1 and secs is 82800, which prints 1969-12-31T23:00:00-01:00.
  const int64_t local = t.unixSeconds + t.offsetSeconds;
  const int64_t days = floorDiv(local, kSecondsPerDay);
  const int64_t secs = local - days * kSecondsPerDay;
  const CivilDate date = civilFromDays(days);

  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02d:%02d:%02d", static_cast<long long>(date.year), date.month,
                date.day, static_cast<int>(secs / 3600), static_cast<int>(secs / 60 % 60), static_cast<int>(secs % 60));
  std::string out = buf;

  if (t.nanos != 0) {
    // Padding to nine digits keeps leading zeros: 5000000 becomes "005000000" and is then trimmed
    // to "005".
    std::snprintf(buf, sizeof buf, "%09d", static_cast<int>(t.nanos));
    std::string frac = buf;
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }

  if (t.offsetSeconds == 0) {
    out += 'Z';
  } else {
    int off = t.offsetSeconds;
    out += off < 0 ? '-' : '+';
    // The sign is already written, so hours and minutes are taken from the magnitude.
    if (off < 0) off = -off;
    std::snprintf(buf, sizeof buf, "%02d:%02d", off / 3600, off / 60 % 60);
    out += buf;
  }
  return out;
}

Result<Timestamp> parseRFC3339(std::string_view s) {
  int year, month, day, hour, minute, second;
  // Fixed part: YYYY-MM-DDTHH:MM:SS
  if (!digits(s, 0, 4, year) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, month) || s[7] != '-' ||
      !digits(s, 8, 2, day) || s[10] != 'T' || !digits(s, 11, 2, hour) || s[13] != ':' ||
      !digits(s, 14, 2, minute) || s[16] != ':' || !digits(s, 17, 2, second)) {
    return fail(timeError(s, "not an RFC 3339 date-time"));
  }
  size_t pos = 19;
  int32_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    const size_t start = pos;
    while (pos < s.size() && asciiIsDigit(s[pos])) ++pos;
    const size_t n = pos - start;
    if (n == 0) return fail(timeError(s, "fraction of a second has no digits"));
    // Any number of digits is valid; nanoseconds keep the first nine.
    int32_t v = 0;
    for (size_t i = start; i < start + std::min<size_t>(n, 9); ++i) v = v * 10 + (s[i] - '0');
    for (size_t i = n; i < 9; ++i) v *= 10;
    nanos = v;
  }
  int32_t offset = 0;
  if (pos < s.size() && s[pos] == 'Z') {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    const bool neg = s[pos] == '-';
    int oh, om;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(s, pos + 4, 2, om)) {
      return fail(timeError(s, "bad time zone offset"));
    }
    if (oh >= 24 || om >= 60) return fail(timeError(s, "time zone offset out of range"));
    offset = (oh * 3600 + om * 60) * (neg ? -1 : 1);
    pos += 6;
  } else {
    return fail(timeError(s, "missing time zone offset"));
  }
  if (pos != s.size()) return fail(timeError(s, "extra text after the time zone offset"));

  if (month < 1 || month > 12) return fail(timeError(s, "month out of range"));
  if (day < 1 || static_cast<unsigned>(day) > daysIn(year, static_cast<unsigned>(month))) {
    return fail(timeError(s, "day out of range"));
  }
  if (hour >= 24) return fail(timeError(s, "hour out of range"));
  if (minute >= 60) return fail(timeError(s, "minute out of range"));
  if (second >= 60) return fail(timeError(s, "second out of range"));

  Timestamp t;
  t.unixSeconds = daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * kSecondsPerDay +
                  hour * 3600 + minute * 60 + second - offset;
  t.nanos = nanos;
  t.offsetSeconds = offset;
  return t;
}

Result<Nanos> parseDuration(std::string_view s) {
  const std::string_view orig = s;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Nanos(0);
  if (s.empty()) return fail(durationError(orig));

  uint64_t d = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || asciiIsDigit(s[0]))) return fail(durationError(orig));
    const size_t before = s.size();
    uint64_t v = 0;
    if (!leadingInt(s, v)) return fail(durationError(orig));
    const bool pre = before != s.size();

    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      const size_t fracBefore = s.size();
      leadingFraction(s, f, scale);
      post = fracBefore != s.size();
    }
    if (!pre && !post) return fail(durationError(orig));

    size_t i = 0;
    while (i < s.size() && !(s[i] == '.' || asciiIsDigit(s[i]))) ++i;
    if (i == 0) return fail(Error::make("time: missing unit in duration " + quoteText(cutText(orig))));
    const std::string_view u = s.substr(0, i);
    s.remove_prefix(i);
    const uint64_t unit = unitNanos(u);
    if (unit == 0) {
      return fail(Error::make("time: unknown unit " + quoteText(cutText(u)) + " in duration " + quoteText(cutText(orig))));
    }
    if (v > kLimit / unit) return fail(durationError(orig));
    v *= unit;
    if (f > 0) {
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kLimit) return fail(durationError(orig));
    }
    // Checked before the sum: two pieces of 2^63 would wrap to 0.
    if (v > kLimit - d) return fail(durationError(orig));
    d += v;
  }
  if (neg) return Nanos(static_cast<int64_t>(0 - d));  // 2^63 wraps to the minimum, as intended
  if (d > kLimit - 1) return fail(durationError(orig));
  return Nanos(static_cast<int64_t>(d));
}

std::string formatDuration(Nanos d) {
  const int64_t n = d.count();
  const bool neg = n < 0;
  uint64_t u = static_cast<uint64_t>(n);
  // Negated as unsigned, because the smallest int64_t has no positive counterpart.
  if (neg) u = 0 - u;

  std::string w;
  if (u < 1000000000) {
    // Under a second: the largest unit that keeps an integer part, like 1.2ms.
    int prec;
    if (u == 0) return "0s";
    if (u < 1000) {
      prec = 0;
      w = "ns";
    } else if (u < 1000000) {
      prec = 3;
      w = "\u00B5s";
    } else {
      prec = 6;
      w = "ms";
    }
    // The unit is already in w; the fraction goes in front of it, then the whole part. 1500 with
    // prec 3 gives "1.5µs".
    u = fmtFrac(w, u, prec);
    fmtInt(w, u);
  } else {
    w = "s";
    // Moves the nanoseconds into the fraction and leaves whole seconds. 90 seconds gives "30s",
    // then "1m30s"; 3600 gives "1h0m0s", since smaller units are kept even at zero. Hours are not
    // split into days.
    u = fmtFrac(w, u, 9);
    fmtInt(w, u % 60);
    u /= 60;
    if (u > 0) {
      w.insert(0, "m");
      fmtInt(w, u % 60);
      u /= 60;
      if (u > 0) {
        w.insert(0, "h");
        fmtInt(w, u);
      }
    }
  }
  if (neg) w.insert(0, "-");
  return w;
}

}  // namespace tavrin
