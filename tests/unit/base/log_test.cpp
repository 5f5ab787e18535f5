#include "base/log.h"

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>

#include "row_names.h"

using namespace tavrin;
using namespace std::chrono_literals;

namespace {

struct QuoteCase {
  std::string in, want;
};

const QuoteCase kQuotes[] = {
    {"plain", "plain"},
    {"https://cp.example.com/v1/agent/activate", "https://cp.example.com/v1/agent/activate"},
    {"C:\\path\\file", "C:\\path\\file"},  // a backslash alone needs no quotes
    {"10s", "10s"},
    {"<nil>", "<nil>"},
    {"a,b;c'd", "a,b;c'd"},
    {"", R"("")"},
    {"two words", R"("two words")"},
    {"k=v", R"("k=v")"},
    {"say \"hi\"", R"("say \"hi\"")"},
    {"tab\there", R"("tab\there")"},
    {"line\nbreak\r", R"("line\nbreak\r")"},
    {"bell\a\v\f\b", R"("bell\a\v\f\b")"},
    {"esc\x1b", R"("esc\x1b")"},
    {"del\x7f", R"("del\x7f")"},
    {std::string("nul\0", 4), R"("nul\x00")"},
    {"bad\xff", R"("bad\xff")"},
    {"cut\xe4\xb8", R"("cut\xe4\xb8")"},
    {"back\\slash and space", R"("back\\slash and space")"},
    {"中文", "中文"},
    {"设备未激活，请重试", "设备未激活，请重试"},
    {"café", "café"},
    {"emoji😀", "emoji😀"},
    {"nbsp\u00a0", R"("nbsp\u00a0")"},
    {"nel\u0085", R"("nel\u0085")"},
    {"ideographic\u3000space", R"("ideographic\u3000space")"},
    {"zwsp\u200b", R"("zwsp\u200b")"},
    {"rlo\u202e", R"("rlo\u202e")"},
    {"bom\ufeff", R"("bom\ufeff")"},
    {"soft\u00adhyphen", R"("soft\u00adhyphen")"},
    {"c1\u0090", R"("c1\u0090")"},
    {"private\ue000", R"("private\ue000")"},
    {"plane15\U000F0001", R"("plane15\U000f0001")"},
    {"tag\U000E0041", R"("tag\U000e0041")"},
    {"nonchar\uffff", R"("nonchar\uffff")"},
    {"replacement\ufffd", "\"replacement\ufffd\""},
    {"中文 \u00a0x", "\"中文 \\u00a0x\""},
};

class LogQuote : public ::testing::TestWithParam<QuoteCase> {};

TEST_P(LogQuote, QuoteLogValue) {
  const QuoteCase& c = GetParam();
  EXPECT_EQ(quoteLogValue(c.in), c.want) << c.in;
}

INSTANTIATE_TEST_SUITE_P(Rows, LogQuote, ::testing::ValuesIn(kQuotes),
                         testing_support::rowsNamedBy([](const QuoteCase& c) { return c.in; }));

}  // namespace

TEST(LogTest, FormatLogLineWritesAttributesInOrder) {
  const Error err = Error::wrap("read DEVICE_ID_FILE: ", Error::make("open /x: No such file or directory"));
  EXPECT_EQ(formatLogLine("2026/12/16 23:43:05", LogLevel::warn, "device activation failed",
                          {attr("error", err), attr("retry_after", Nanos(10s)), attr("http_status", 403),
                           attr("code", "device_disabled"), attr("action", "")}),
            "2026/12/16 23:43:05 WARN device activation failed error=\"read DEVICE_ID_FILE: open /x: No such file or "
            "directory\" retry_after=10s http_status=403 code=device_disabled action=\"\"");
  EXPECT_EQ(formatLogLine("2026/01/02 03:04:05", LogLevel::info, "agent starting", {}),
            "2026/01/02 03:04:05 INFO agent starting");
  EXPECT_EQ(formatLogLine("t", LogLevel::error, "m", {attr("error", static_cast<const Error*>(nullptr))}),
            "t ERROR m error=<nil>");
}

TEST(LogTest, AttrValueForms) {
  EXPECT_EQ(attr("n", int64_t{-9000000000}).value, "-9000000000");
  EXPECT_EQ(attr("n", 0).value, "0");
  EXPECT_EQ(attr("d", Nanos(300s)).value, "5m0s");
  EXPECT_EQ(attr("d", Nanos(7500ms)).value, "7.5s");
  const Error e = Error::make("boom");
  EXPECT_EQ(attr("error", &e).value, "boom");
  EXPECT_EQ(attr("error", static_cast<const Error*>(nullptr)).value, "<nil>");
  EXPECT_EQ(attr("s", std::string_view("view")).value, "view");
  EXPECT_EQ(attr("s", "literal").key, "s");
}

TEST(LogTest, LogLineWritesOneLineToStandardError) {
  testing::internal::CaptureStderr();
  logWarn("tunnel client exited", {attr("relay", "relay-a"), attr("error", Error::make("exit status 1"))});
  logInfo("agent stopped");
  const std::string out = testing::internal::GetCapturedStderr();
  const std::regex want(
      R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} WARN tunnel client exited relay=relay-a error="exit status 1"\n)"
      R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} INFO agent stopped\n)");
  EXPECT_TRUE(std::regex_match(out, want)) << out;
}
