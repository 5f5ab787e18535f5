#include "base/time_util.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "row_names.h"

using namespace tavrin;
using namespace std::chrono_literals;

namespace {

constexpr int64_t kMaxNanos = INT64_MAX;

}  // namespace

namespace {

struct ParseCase {
  std::string in;
  Nanos want;
};

const ParseCase kDurations[] = {
    {"30s", 30s},
    {"5s", 5s},
    {"7.5s", 7500ms},
    {"1m30s", 90s},
    {"4.9s", 4900ms},
    {"0s", 0s},
    {"0", 0s},
    {"-0", 0s},
    {"+5s", 5s},
    {"-10s", -10s},
    {"1h2m3.5s", 1h + 2min + 3500ms},
    {"1.5ms", 1500us},
    {"10us", 10us},
    {"10\u00b5s", 10us},  // micro sign
    {"10\u03bcs", 10us},  // Greek mu
    {"100ns", 100ns},
    {".5s", 500ms},
    {"5.s", 5s},
    {"1h1h", 2h},
    {"0.000000001s", 1ns},
    {"1.0000000001s", 1s},  // below a nanosecond is dropped
    {"2562047h47m16.854775807s", Nanos(kMaxNanos)},
    {"-2562047h47m16.854775808s", Nanos(INT64_MIN)},
    {"9223372036854775807ns", Nanos(kMaxNanos)},
    {"0.1000000000000000000000000000000000000001s", 100ms},  // long fractions are cut
};

class DurationParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(DurationParse, ParseAcceptsDurationTexts) {
  const ParseCase& c = GetParam();
  auto got = parseDuration(c.in);
  ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().message();
  EXPECT_EQ(got->count(), c.want.count()) << c.in;
}

INSTANTIATE_TEST_SUITE_P(Rows, DurationParse, ::testing::ValuesIn(kDurations),
                         testing_support::rowsNamedBy([](const ParseCase& c) { return c.in; }));

}  // namespace

namespace {

struct RejectCase {
  std::string in, message;
};

const RejectCase kMalformedDurations[] = {
    {"", R"(time: invalid duration "")"},
    {"-", R"(time: invalid duration "-")"},
    {"10ss", R"(time: unknown unit "ss" in duration "10ss")"},
    {"abcs", R"(time: invalid duration "abcs")"},
    {" 30s", R"(time: invalid duration " 30s")"},
    {"30s ", R"(time: unknown unit "s " in duration "30s ")"},
    {"30", R"(time: missing unit in duration "30")"},
    {"1m30", R"(time: missing unit in duration "1m30")"},
    {".s", R"(time: invalid duration ".s")"},
    {"s", R"(time: invalid duration "s")"},
    {"3d", R"(time: unknown unit "d" in duration "3d")"},
    {"1S", R"(time: unknown unit "S" in duration "1S")"},
    {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
    {"2562048h", R"(time: invalid duration "2562048h")"},
    {"2562047h47m16.854775808s", R"(time: invalid duration "2562047h47m16.854775808s")"},
    {"99999999999999999999s", R"(time: invalid duration "99999999999999999999s")"},
    {"9223372036854775807s", R"(time: invalid duration "9223372036854775807s")"},
};

class DurationReject : public ::testing::TestWithParam<RejectCase> {};

TEST_P(DurationReject, ParseRejectsMalformedTexts) {
  const RejectCase& c = GetParam();
  auto got = parseDuration(c.in);
  ASSERT_FALSE(got.has_value()) << c.in << " parsed as " << got->count();
  EXPECT_EQ(got.error().message(), c.message);
}

INSTANTIATE_TEST_SUITE_P(Rows, DurationReject, ::testing::ValuesIn(kMalformedDurations),
                         testing_support::rowsNamedBy([](const RejectCase& c) { return c.in; }));

}  // namespace

namespace {

struct FormatCase {
  Nanos in;
  std::string want;
};

const FormatCase kFormats[] = {
    {0s, "0s"},
    {10s, "10s"},
    {300s, "5m0s"},
    {5min, "5m0s"},
    {1h, "1h0m0s"},
    {7500ms, "7.5s"},
    {90s, "1m30s"},
    {1500us, "1.5ms"},
    {1500ns, "1.5\u00b5s"},
    {1ns, "1ns"},
    {999ns, "999ns"},
    {1ms, "1ms"},
    {-10s, "-10s"},
    {-1500us, "-1.5ms"},
    {1h + 2min + 3500ms, "1h2m3.5s"},
    {100h, "100h0m0s"},
    {1s + 1ns, "1.000000001s"},
    {Nanos(kMaxNanos), "2562047h47m16.854775807s"},
    {Nanos(INT64_MIN), "-2562047h47m16.854775808s"},
};

class DurationFormat : public ::testing::TestWithParam<FormatCase> {};

TEST_P(DurationFormat, FormatUsesShortUnitForm) {
  const FormatCase& c = GetParam();
  EXPECT_EQ(formatDuration(c.in), c.want) << c.in.count();
}

INSTANTIATE_TEST_SUITE_P(Rows, DurationFormat, ::testing::ValuesIn(kFormats),
                         testing_support::rowsNamedBy([](const FormatCase& c) { return c.want; }));

}  // namespace

namespace {

class DurationRoundTrip : public ::testing::TestWithParam<Nanos> {};

TEST_P(DurationRoundTrip, FormatThenParseRoundTrips) {
  const Nanos d = GetParam();
  auto back = parseDuration(formatDuration(d));
  ASSERT_TRUE(back.has_value()) << formatDuration(d);
  EXPECT_EQ(back->count(), d.count());
}

INSTANTIATE_TEST_SUITE_P(Rows, DurationRoundTrip,
                         ::testing::Values(Nanos(1), Nanos(1234567), Nanos(999999999), Nanos(61000000001),
                                           Nanos(-3723000000000)),
                         testing_support::rowsNamedBy([](Nanos d) { return formatDuration(d); }));

}  // namespace

namespace {

struct TimeCase {
  std::string in;
  int64_t unixSeconds;
  int32_t nanos;
  int32_t offset;
  std::string formatted;
};

const TimeCase kTimes[] = {
    {"1970-01-01T00:00:00Z", 0, 0, 0, "1970-01-01T00:00:00Z"},
    {"2026-01-01T00:00:00Z", 1767225600, 0, 0, "2026-01-01T00:00:00Z"},
    {"2027-01-01T00:00:00+08:00", 1798761600 - 8 * 3600, 0, 8 * 3600, "2027-01-01T00:00:00+08:00"},
    {"2026-12-16T23:43:05.120Z", 1797464585, 120000000, 0, "2026-12-16T23:43:05.12Z"},
    {"2026-12-16T23:43:05.000000001-05:30", 1797464585 + 5 * 3600 + 1800, 1, -(5 * 3600 + 1800),
     "2026-12-16T23:43:05.000000001-05:30"},
    {"2026-12-16T23:43:05.0Z", 1797464585, 0, 0, "2026-12-16T23:43:05Z"},
    {"2026-12-16T23:43:05+00:00", 1797464585, 0, 0, "2026-12-16T23:43:05Z"},
    {"2026-12-16T23:43:05-00:00", 1797464585, 0, 0, "2026-12-16T23:43:05Z"},
    {"2024-02-29T12:00:00Z", 1709208000, 0, 0, "2024-02-29T12:00:00Z"},
    {"2000-02-29T00:00:00Z", 951782400, 0, 0, "2000-02-29T00:00:00Z"},
    {"0001-01-01T00:00:00Z", Timestamp::kZeroUnix, 0, 0, "0001-01-01T00:00:00Z"},
    {"1969-12-31T23:59:59.5Z", -1, 500000000, 0, "1969-12-31T23:59:59.5Z"},
    {"9999-12-31T23:59:59.999999999+23:59", 253402300799 - (23 * 3600 + 59 * 60), 999999999, 23 * 3600 + 59 * 60,
     "9999-12-31T23:59:59.999999999+23:59"},
    {"2026-03-01T00:30:00+01:00", 1772321400, 0, 3600, "2026-03-01T00:30:00+01:00"},
    // More than nine fraction digits are valid; nanoseconds keep the first nine.
    {"2026-01-01T00:00:00.1234567891Z", 1767225600, 123456789, 0, "2026-01-01T00:00:00.123456789Z"},
    {"2026-01-01T00:00:00.000000000999Z", 1767225600, 0, 0, "2026-01-01T00:00:00Z"},
};

class RFC3339Parse : public ::testing::TestWithParam<TimeCase> {};

TEST_P(RFC3339Parse, ParseKeepsOffsetAndFormatsBack) {
  const TimeCase& c = GetParam();
  auto t = parseRFC3339(c.in);
  ASSERT_TRUE(t.has_value()) << c.in << ": " << t.error().message();
  EXPECT_EQ(t->unixSeconds, c.unixSeconds) << c.in;
  EXPECT_EQ(t->nanos, c.nanos) << c.in;
  EXPECT_EQ(t->offsetSeconds, c.offset) << c.in;
  EXPECT_EQ(formatRFC3339(*t), c.formatted) << c.in;
}

INSTANTIATE_TEST_SUITE_P(Rows, RFC3339Parse, ::testing::ValuesIn(kTimes),
                         testing_support::rowsNamedBy([](const TimeCase& c) { return c.in; }));

}  // namespace

TEST(RFC3339Test, ZeroTimeIsYearOne) {
  const Timestamp zero;
  EXPECT_TRUE(zero.isZero());
  EXPECT_EQ(formatRFC3339(zero), "0001-01-01T00:00:00Z");
  auto back = parseRFC3339("0001-01-01T00:00:00Z");
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(back->isZero());
  EXPECT_EQ(*back, zero);
}

namespace {

const std::string kMalformedTimes[] = {
    "",
    "2026-01-01",
    "2026-01-01 00:00:00Z",
    "2026-01-01t00:00:00Z",
    "2026-01-01T00:00:00z",
    "2026-01-01T00:00:00",
    "2026-02-30T00:00:00Z",
    "2026-02-29T00:00:00Z",
    "1900-02-29T00:00:00Z",
    "2026-04-31T00:00:00Z",
    "2026-13-01T00:00:00Z",
    "2026-00-01T00:00:00Z",
    "2026-01-00T00:00:00Z",
    "2026-01-01T24:00:00Z",
    "2026-01-01T23:60:00Z",
    "2026-01-01T23:59:60Z",
    "2026-01-01T00:00:00.Z",
    "2026-01-01T00:00:00,5Z",
    "2026-01-01T00:00:00+0800",
    "2026-01-01T00:00:00+08",
    "2026-01-01T00:00:00+24:00",
    "2026-01-01T00:00:00+08:60",
    "2026-01-01T00:00:00Z ",
    " 2026-01-01T00:00:00Z",
    "2026-01-01T00:00:00ZZ",
    "26-01-01T00:00:00Z",
    "2026-1-01T00:00:00Z",
    "2026-01-01T0:00:00Z",
    "+2026-01-01T00:00:00Z",
    "2026-01-01T00:00:00UTC",
};

class RFC3339Reject : public ::testing::TestWithParam<std::string> {};

TEST_P(RFC3339Reject, ParseRejectsMalformedTexts) {
  const std::string& s = GetParam();
  auto t = parseRFC3339(s);
  ASSERT_FALSE(t.has_value()) << "accepted: " << s;
  EXPECT_TRUE(t.error().message().starts_with("parsing time \"" + s + "\": ")) << t.error().message();
}

INSTANTIATE_TEST_SUITE_P(Rows, RFC3339Reject, ::testing::ValuesIn(kMalformedTimes),
                         testing_support::rowsNamedBy([](const std::string& s) { return s; }));

}  // namespace

TEST(RFC3339Test, DayOutOfRangeNamesTheReason) {
  auto t = parseRFC3339("2026-02-30T00:00:00Z");
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error().message(), R"(parsing time "2026-02-30T00:00:00Z": day out of range)");
}

TEST(RFC3339Test, NowIsUTCAndRoundTrips) {
  const Timestamp now = Timestamp::nowUTC();
  EXPECT_EQ(now.offsetSeconds, 0);
  EXPECT_GE(now.nanos, 0);
  EXPECT_LT(now.nanos, 1000000000);
  EXPECT_GT(now.unixSeconds, 1700000000);  // after 2023
  const std::string text = formatRFC3339(now);
  EXPECT_EQ(text.back(), 'Z');
  auto back = parseRFC3339(text);
  ASSERT_TRUE(back.has_value()) << text;
  EXPECT_EQ(*back, now);
}

namespace {

// Each piece fits alone; their sum would wrap an unsigned counter to 0.
class ParseDurationOverflow : public ::testing::TestWithParam<std::string> {};

TEST_P(ParseDurationOverflow, PiecesThatOverflowTogetherAreRefused) {
  EXPECT_FALSE(parseDuration(GetParam()).has_value()) << GetParam();
}

INSTANTIATE_TEST_SUITE_P(Rows, ParseDurationOverflow,
                         ::testing::Values("-9223372036854775808ns9223372036854775808ns", "9223372036854775807ns1ns",
                                           "2562047h2562047h"),
                         testing_support::rowsNamedBy([](const std::string& text) { return text; }));

}  // namespace

TEST(ParseDuration, TheLowestDurationParsesAlone) {
  EXPECT_EQ(parseDuration("-9223372036854775808ns").value().count(), INT64_MIN);
}
