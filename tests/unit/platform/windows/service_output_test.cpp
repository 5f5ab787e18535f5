// The service's output pipe cut into log lines.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/windows/win_util.h"
#include "row_names.h"

namespace {

struct CutCase {
  const char* name;
  std::vector<std::string> chunks;  // fed in turn
  std::vector<std::string> lines;   // what feed gave, then what finish gave
};

const std::vector<CutCase> kCuts = {
    {"lines", {"one\ntwo\n"}, {"one\n", "two\n"}},
    {"empty line kept", {"a\n\nb\n"}, {"a\n", "\n", "b\n"}},
    {"crlf", {"one\r\ntwo\r\n"}, {"one\n", "two\n"}},
    {"crlf across chunks", {"on", "e\r", "\ntw", "o\r\n"}, {"one\n", "two\n"}},
    {"lone cr kept", {"a\rb\n"}, {"a\rb\n"}},
    {"exactly the bound", {"abcdefgh\n"}, {"abcdefgh\n"}},
    {"the bound and crlf", {"abcdefgh\r", "\n"}, {"abcdefgh\n"}},
    {"over the bound", {"abcdefghijklmnopqrs\n"}, {"abcdefgh\n", "ijklmnop\n", "qrs\n"}},
    {"over the bound without a line end", {"abcdefgh", "ijklmnop", "qr"}, {"abcdefgh\n", "ijklmnop\n", "qr\n"}},
    // "é" is two bytes and "€" three: a piece ends before a character it
    // would cut.
    {"utf-8 kept whole", {"abcdefg\xC3\xA9xyz\n"}, {"abcdefg\n", "\xC3\xA9xyz\n"}},
    {"utf-8 three bytes", {"abcdef\xE2\x82\xACx\n"}, {"abcdef\n", "\xE2\x82\xACx\n"}},
    {"not utf-8: cut at the bound", {"abcd\x80\x80\x80\x80\x80\x80\n"}, {"abcd\x80\x80\x80\x80\n", "\x80\x80\n"}},
    {"partial tail", {"one\ntw", "o"}, {"one\n", "two\n"}},
    {"partial tail with cr", {"one\r"}, {"one\n"}},
    {"nothing", {}, {}},
    {"nothing but empty reads", {"", ""}, {}},
};

class LineCutter : public ::testing::TestWithParam<CutCase> {};

TEST_P(LineCutter, CutsLinesEndsThemInLineFeedAndBoundsTheirLength) {
  const CutCase& c = GetParam();
  tavrin::platform::win::LineCutter cutter(8);
  std::vector<std::string> got;
  for (const auto& chunk : c.chunks) {
    for (auto& line : cutter.feed(chunk)) got.push_back(std::move(line));
  }
  for (auto& line : cutter.finish()) got.push_back(std::move(line));
  EXPECT_EQ(got, c.lines) << c.name;
  EXPECT_TRUE(cutter.finish().empty()) << c.name << ": the tail is given once";
}

INSTANTIATE_TEST_SUITE_P(Rows, LineCutter, ::testing::ValuesIn(kCuts),
                         tavrin::testing_support::rowsNamedBy([](const CutCase& c) { return c.name; }));

}  // namespace
