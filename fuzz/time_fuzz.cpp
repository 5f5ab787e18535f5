// RFC 3339 times and duration texts.
//
// The first byte chooses the check; the rest is its input.
//  0: parseRFC3339 on the text. A time read formats to a text that parses to
//     the same value and formats to the same text again; the instant is the
//     one the C library's timegm gives for the date and time, less the
//     offset; the nanoseconds are the first nine fraction digits.
//  1: a Timestamp made from the bytes (years 1 to 9999, any offset within a
//     day, any nanoseconds): format -> parse gives it back.
//  2: parseDuration on the text. A duration read formats to a text that
//     parses to the same value and formats to the same text again. Its
//     pieces written twice ("-1h5s" -> "-1h5s1h5s") read as twice the value,
//     or fail when twice the value does not fit in 64 bits.
//  3: a duration made from the bytes (any 64-bit count): format -> parse
//     gives it back.
#include <fuzzer/FuzzedDataProvider.h>

#include <ctime>
#include <string>

#include "base/time_util.h"
#include "fuzz_common.h"

using namespace tavrin;

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

int num(std::string_view s, size_t pos, size_t n) {
  int v = 0;
  for (size_t i = 0; i < n; ++i) v = v * 10 + (s[pos + i] - '0');
  return v;
}

void checkTimeText(std::string_view s) {
  auto t = parseRFC3339(s);
  if (!t) return;
  FUZZ_CHECK(t->nanos >= 0 && t->nanos <= 999999999, "text", s);
  FUZZ_CHECK(t->offsetSeconds > -86400 && t->offsetSeconds < 86400, "text", s);

  // The same instant by another route: the C library's calendar.
  std::tm tm{};
  tm.tm_year = num(s, 0, 4) - 1900;
  tm.tm_mon = num(s, 5, 2) - 1;
  tm.tm_mday = num(s, 8, 2);
  tm.tm_hour = num(s, 11, 2);
  tm.tm_min = num(s, 14, 2);
  tm.tm_sec = num(s, 17, 2);
  const int64_t local = static_cast<int64_t>(timegm(&tm));
  FUZZ_CHECK(t->unixSeconds == local - t->offsetSeconds, "text", s);
  // A day the calendar does not have (February 30) is refused, not moved.
  FUZZ_CHECK(tm.tm_mday == num(s, 8, 2) && tm.tm_mon == num(s, 5, 2) - 1, "text", s);

  int32_t nanos = 0;
  if (s.size() > 19 && s[19] == '.') {
    size_t i = 20;
    for (int n = 0; n < 9; ++n) {
      nanos *= 10;
      if (i < s.size() && isDigit(s[i])) nanos += s[i++] - '0';
    }
  }
  FUZZ_CHECK(t->nanos == nanos, "text", s);

  const std::string f = formatRFC3339(*t);
  auto again = parseRFC3339(f);
  FUZZ_CHECK(again.has_value() && *again == *t, "text", s, "formatted", f);
  FUZZ_CHECK(formatRFC3339(*again) == f, "text", s, "formatted", f);
}

void checkTimeValue(FuzzedDataProvider& fdp) {
  Timestamp t;
  t.offsetSeconds = fdp.ConsumeIntegralInRange<int32_t>(-1439, 1439) * 60;
  // Local time (instant plus offset) within 0001-01-01 .. 9999-12-31.
  const int64_t local = fdp.ConsumeIntegralInRange<int64_t>(Timestamp::kZeroUnix, 253402300799);
  t.unixSeconds = local - t.offsetSeconds;
  t.nanos = fdp.ConsumeIntegralInRange<int32_t>(0, 999999999);
  const std::string f = formatRFC3339(t);
  auto back = parseRFC3339(f);
  FUZZ_CHECK(back.has_value() && *back == t, "formatted", f);
}

void checkDurationText(std::string_view s) {
  auto d = parseDuration(s);
  if (!d) return;
  const std::string f = formatDuration(*d);
  auto again = parseDuration(f);
  FUZZ_CHECK(again.has_value() && *again == *d, "text", s, "formatted", f);
  FUZZ_CHECK(formatDuration(*again) == f, "text", s, "formatted", f);

  const bool signed_ = s.starts_with('-') || s.starts_with('+');
  const std::string_view body = s.substr(signed_ ? 1 : 0);
  if (body == "0") return;
  const std::string twice = std::string(s) + std::string(body);
  auto doubled = parseDuration(twice);
  const int64_t n = d->count();
  int64_t sum = 0;
  if (__builtin_add_overflow(n, n, &sum)) {
    FUZZ_CHECK(!doubled.has_value(), "text", twice, "read as", doubled ? formatDuration(*doubled) : "");
  } else {
    FUZZ_CHECK(doubled.has_value() && doubled->count() == sum, "text", twice);
  }
}

void checkDurationValue(FuzzedDataProvider& fdp) {
  const Nanos d(fdp.ConsumeIntegral<int64_t>());
  const std::string f = formatDuration(d);
  auto back = parseDuration(f);
  FUZZ_CHECK(back.has_value() && *back == d, "formatted", f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  FuzzedDataProvider fdp(data + 1, size - 1);
  switch (data[0] % 4) {
    case 0: checkTimeText(text); break;
    case 1: checkTimeValue(fdp); break;
    case 2: checkDurationText(text); break;
    default: checkDurationValue(fdp); break;
  }
  return 0;
}
