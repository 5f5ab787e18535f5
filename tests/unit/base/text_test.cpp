#include "base/text.h"
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <string>
#include <tuple>
#include <vector>

#include "row_names.h"

using namespace tavrin;

namespace {

// "U+4E2D": a code point as a row's name.
std::string runeName(char32_t c) {
  char name[16];
  std::snprintf(name, sizeof name, "U+%04X", static_cast<unsigned>(c));
  return name;
}

}  // namespace

namespace {

struct TrimCase {
  std::string in, want;
};

const TrimCase kTrims[] = {
    {"", ""},
    {"abc", "abc"},
    {"  abc  ", "abc"},
    {"\t\n\v\f\r abc \r\n", "abc"},
    {"a b", "a b"},
    {"\u0085\u00a0x\u00a0\u0085", "x"},
    {"\u1680\u2000\u2005\u200ax\u2028\u2029\u202f\u205f\u3000", "x"},
    {"\u200bx\u200b", "\u200bx\u200b"},  // zero width space is not White_Space
    {"\ufeffx", "\ufeffx"},              // nor is the byte order mark
    {"\xff x \xff", "\xff x \xff"},      // invalid bytes are never trimmed
    {" \xc2", "\xc2"},                   // a cut-off sequence stays
    {"\xa0x", "\xa0x"},                  // a lone continuation byte stays
    {"x\xc2\xa0", "x"},
    {" 中文 ", "中文"},
    {"\u3000", ""},
};

class TextTrim : public ::testing::TestWithParam<TrimCase> {};

TEST_P(TextTrim, TrimSpaceRemovesUnicodeWhiteSpaceAtBothEnds) {
  const TrimCase& c = GetParam();
  EXPECT_EQ(trimSpace(c.in), c.want) << "input: " << c.in;
  EXPECT_EQ(isBlank(c.in), c.want.empty()) << "input: " << c.in;
}

INSTANTIATE_TEST_SUITE_P(Rows, TextTrim, ::testing::ValuesIn(kTrims),
                         testing_support::rowsNamedBy([](const TrimCase& c) { return c.in; }));

}  // namespace

namespace {

struct FieldsCase {
  std::string in;
  std::vector<std::string> want;
};

const FieldsCase kFields[] = {
    {"", {}},
    {"   \t\n ", {}},
    {"a", {"a"}},
    {" a  b\tc\n", {"a", "b", "c"}},
    {"10.0.0.0/8,\u3000example.com", {"10.0.0.0/8,", "example.com"}},
    {"x\xffy z", {"x\xffy", "z"}},
    {"a\u00a0b", {"a", "b"}},
};

class TextFields : public ::testing::TestWithParam<FieldsCase> {};

TEST_P(TextFields, SplitFieldsDropsRunsOfWhiteSpace) {
  const FieldsCase& c = GetParam();
  std::vector<std::string> got;
  for (auto f : splitFields(c.in)) got.emplace_back(f);
  EXPECT_EQ(got, c.want) << "input: " << c.in;
}

INSTANTIATE_TEST_SUITE_P(Rows, TextFields, ::testing::ValuesIn(kFields),
                         testing_support::rowsNamedBy([](const FieldsCase& c) { return c.in; }));

}  // namespace

namespace {

struct DecodeCase {
  std::string in;
  char32_t rune;
  size_t len;
  bool valid;
};

const DecodeCase kDecodes[] = {
    {"A", U'A', 1, true},
    {"\xc3\xa9", 0xE9, 2, true},
    {"\xe4\xb8\xad", 0x4E2D, 3, true},
    {"\xf0\x9f\x98\x80", 0x1F600, 4, true},
    {"\xf4\x8f\xbf\xbf", 0x10FFFF, 4, true},
    {"\xc0\xaf", 0xFFFD, 1, false},          // overlong "/"
    {"\xe0\x80\xaf", 0xFFFD, 1, false},      // overlong
    {"\xed\xa0\x80", 0xFFFD, 1, false},      // surrogate U+D800
    {"\xf4\x90\x80\x80", 0xFFFD, 1, false},  // past U+10FFFF
    {"\xe4\xb8", 0xFFFD, 1, false},          // cut short
    {"\x80", 0xFFFD, 1, false},
    {"\xff", 0xFFFD, 1, false},
    {"\xc3x", 0xFFFD, 1, false},
};

class TextDecode : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(TextDecode, DecodeUTF8RejectsMalformedSequences) {
  const DecodeCase& c = GetParam();
  size_t len = 99;
  bool valid = !c.valid;
  EXPECT_EQ(decodeUTF8(c.in, 0, len, valid), c.rune) << c.in;
  EXPECT_EQ(len, c.len) << c.in;
  EXPECT_EQ(valid, c.valid) << c.in;
}

INSTANTIATE_TEST_SUITE_P(Rows, TextDecode, ::testing::ValuesIn(kDecodes),
                         testing_support::rowsNamedBy(
                             [](const DecodeCase& c) { return runeName(c.rune) + " " + c.in; }));

}  // namespace

namespace {

class TextAppend : public ::testing::TestWithParam<char32_t> {};

TEST_P(TextAppend, AppendUTF8RoundTrips) {
  const char32_t c = GetParam();
  std::string s;
  appendUTF8(s, c);
  size_t len;
  bool valid;
  EXPECT_EQ(decodeUTF8(s, 0, len, valid), c);
  EXPECT_TRUE(valid);
  EXPECT_EQ(len, s.size());
}

INSTANTIATE_TEST_SUITE_P(Rows, TextAppend,
                         ::testing::Values(char32_t{0x41}, char32_t{0x7FF}, char32_t{0x800}, char32_t{0xFFFF},
                                           char32_t{0x10000}, char32_t{0x10FFFF}),
                         testing_support::rowsNamedBy(runeName));

}  // namespace

TEST(TextTest, AppendUTF8ReplacesImpossibleCodePoints) {
  std::string s;
  appendUTF8(s, 0xD800);
  appendUTF8(s, 0x110000);
  EXPECT_EQ(s, "\ufffd\ufffd");
}

TEST(TextTest, CountCodePointsCountsInvalidBytesOneEach) {
  EXPECT_EQ(countCodePoints(""), 0u);
  EXPECT_EQ(countCodePoints("abc"), 3u);
  EXPECT_EQ(countCodePoints("中文，"), 3u);
  EXPECT_EQ(countCodePoints("a\xff\xfe" "b"), 4u);
  EXPECT_EQ(countCodePoints("\xe4\xb8"), 2u);
}

TEST(TextTest, AsciiCaseHelpers) {
  EXPECT_EQ(asciiLower("HTTP://Example.COM/ÄÖ"), "http://example.com/ÄÖ");
  EXPECT_TRUE(equalFoldASCII("Device_ID", "device_id"));
  EXPECT_TRUE(equalFoldASCII("", ""));
  EXPECT_FALSE(equalFoldASCII("device_id", "device_idx"));
  EXPECT_FALSE(equalFoldASCII("a", "b"));
  EXPECT_FALSE(equalFoldASCII("[", "{"));  // not letters: no folding
}

namespace {

struct QuoteCase {
  std::string in, want;
};

const QuoteCase kQuotes[] = {
    {"", R"("")"},
    {"plain", R"("plain")"},
    {"a \"b\" \\c", R"("a \"b\" \\c")"},
    {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
    {std::string("\x00\x1b\x7f", 3), R"("\x00\x1b\x7f")"},
    {"\xff\xfe", R"("\xff\xfe")"},
    {"中文，é", "\"中文，é\""},
    {"\u00a0\u0085\u200b\u2028\ufeff", R"("\u00a0\u0085\u200b\u2028\ufeff")"},
    {"\U000E0001\U000F0000", R"("\U000e0001\U000f0000")"},
    {"\ufffd", "\"\ufffd\""},
};

class TextQuote : public ::testing::TestWithParam<QuoteCase> {};

TEST_P(TextQuote, QuoteTextEscapesNonPrintingCharacters) {
  const QuoteCase& c = GetParam();
  EXPECT_EQ(quoteText(c.in), c.want) << c.in;
}

INSTANTIATE_TEST_SUITE_P(Rows, TextQuote, ::testing::ValuesIn(kQuotes),
                         testing_support::rowsNamedBy([](const QuoteCase& c) { return c.want; }));

}  // namespace

namespace {

struct RuneCase {
  char32_t c;
  bool printable;
};

const RuneCase kRunes[] = {
    {U' ', true},     {U'~', true},     {0x7F, false},    {0x1F, false},    {0x85, false},
    {0x9F, false},    {0xA0, false},    {0xA1, true},     {0xAD, false},    {0x4E2D, true},
    {0xFF0C, true},   {0x061C, false},  {0x180E, false},  {0x200D, false},  {0x202E, false},
    {0x2060, false},  {0x2066, false},  {0xFEFF, false},  {0xFFFA, false},  {0xFFFD, true},
    {0xE000, false},  {0xF8FF, false},  {0xFDD0, false},  {0xFFFE, false},  {0x1FFFF, false},
    {0x1F600, true},  {0xE0001, false}, {0xE0041, false}, {0xF0000, false}, {0x10FFFD, false},
};

class TextPrintable : public ::testing::TestWithParam<RuneCase> {};

TEST_P(TextPrintable, PrintableRunes) {
  const RuneCase& c = GetParam();
  EXPECT_EQ(isPrintableRune(c.c), c.printable) << std::hex << uint32_t(c.c);
}

INSTANTIATE_TEST_SUITE_P(Rows, TextPrintable, ::testing::ValuesIn(kRunes),
                         testing_support::rowsNamedBy([](const RuneCase& c) { return runeName(c.c); }));

}  // namespace

namespace {

const std::pair<std::string, std::string> kLowered[] = {
      {"API.Example.COM", "api.example.com"},
      {"BÜCHER", "bücher"},
      {"ΑΘΗΝΑ", "αθηνα"},
      {"КИЇВ", "київ"},
      {"already lower", "already lower"},
      {"A\xff" "B", "a\xff" "b"},
};

class UnicodeLower : public ::testing::TestWithParam<std::pair<std::string, std::string>> {};

TEST_P(UnicodeLower, SimpleMappingAndInvalidBytesKept) {
  const auto& [in, want] = GetParam();
  EXPECT_EQ(platform::unicodeLower(in), want) << in;
}

INSTANTIATE_TEST_SUITE_P(Rows, UnicodeLower, ::testing::ValuesIn(kLowered),
                         testing_support::rowsNamedBy([](const auto& c) { return c.first; }));

}  // namespace

namespace {

using CutCase = std::tuple<std::string, size_t, std::string>;

const std::vector<CutCase> kCuts = {
      {"short", 300, "short"},
      {"abcdef", 3, "abc..."},
      {"\xc3\xa9\xc3\xa9\xc3\xa9", 2, "\xc3\xa9\xc3\xa9..."},  // never inside a character
      {"a\xff" "bcd", 2, "a\xef\xbf\xbd..."},                  // an invalid byte before the cut: U+FFFD
      {"", 0, ""},
};

class TextCut : public ::testing::TestWithParam<CutCase> {};

TEST_P(TextCut, CutTextKeepsShortTextsAndCutsAtCodePoints) {
  const auto& [in, limit, want] = GetParam();
  EXPECT_EQ(cutText(in, limit), want) << in;
}

INSTANTIATE_TEST_SUITE_P(Rows, TextCut, ::testing::ValuesIn(kCuts), testing_support::rowsNamedBy([](const CutCase& c) {
                           return std::get<0>(c) + " " + std::to_string(std::get<1>(c));
                         }));

}  // namespace

TEST(TextTest, CutTextCutsALongTextAtTheEchoLimit) {
  EXPECT_EQ(countCodePoints(cutText(std::string(5000, 'x'))), kEchoLimit + 3);
}

TEST(TextTest, AsciiCharacterClasses) {
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    const bool digit = b >= '0' && b <= '9';
    const bool alpha = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z');
    const bool hex = digit || (b >= 'a' && b <= 'f') || (b >= 'A' && b <= 'F');
    EXPECT_EQ(asciiIsDigit(c), digit) << b;
    EXPECT_EQ(asciiIsAlpha(c), alpha) << b;
    EXPECT_EQ(asciiIsHexDigit(c), hex) << b;
    EXPECT_EQ(asciiOnly(std::string(1, c)), b < 0x80) << b;
  }
  const std::string hexDigits = "0123456789abcdef";
  for (int v = 0; v < 16; ++v) {
    EXPECT_EQ(asciiHexValue(hexDigits[static_cast<size_t>(v)]), v);
    EXPECT_EQ(asciiHexValue(static_cast<char>(std::toupper(hexDigits[static_cast<size_t>(v)]))), v);
  }
  EXPECT_TRUE(asciiAllDigits(""));
  EXPECT_TRUE(asciiAllDigits("0123"));
  EXPECT_FALSE(asciiAllDigits("12a"));
  EXPECT_FALSE(asciiAllDigits("+1"));
}
