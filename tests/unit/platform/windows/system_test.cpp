// System facts on Windows: names, error texts, case mapping, randomness
// and the interface list.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <regex>
#include <set>
#include <string>

#include "base/text.h"
#include "platform/platform.h"
#include "platform/windows/win_util.h"
#include "row_names.h"

using namespace tavrin;

TEST(WindowsSystem, NamesAndErrorTexts) {
  EXPECT_EQ(platform::osName(), "windows");
  EXPECT_EQ(platform::platformName(), "windows");
  for (int code : {ERROR_FILE_NOT_FOUND, ERROR_ACCESS_DENIED, ERROR_FILE_EXISTS, ERROR_DIR_NOT_EMPTY}) {
    const std::string text = platform::systemErrorText(code);
    EXPECT_FALSE(text.empty()) << code;
    EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos) << code << ": " << text;
    EXPECT_NE(text.back(), ' ') << code;
  }
  EXPECT_NE(platform::systemErrorText(ERROR_FILE_NOT_FOUND), platform::systemErrorText(ERROR_ACCESS_DENIED));
  EXPECT_EQ(platform::systemErrorText(0x2FFFFFF0), "Windows error 805306352");
}

namespace {

struct LowerCase {
  char32_t in, out;
};

const LowerCase kLowered[] = {
    {U'A', U'a'},         {U'z', U'z'},         {U'1', U'1'},         {0xC4, 0xE4},          // Ä
    {0x3A3, 0x3C3},       {0x414, 0x434},       {0x407, 0x457},       {0xDF, 0xDF},          // Σ Д Ї ß
    {0xFF21, 0xFF41},     {0x10400, 0x10428},   {0x10428, 0x10428},   {0x1F600, 0x1F600},    // Ａ 𐐀 😀
    {0x4E2D, 0x4E2D},     {0x10FFFF, 0x10FFFF},
};

class WindowsLowerRune : public ::testing::TestWithParam<LowerCase> {};

TEST_P(WindowsLowerRune, LowerCaseCodePointByCodePointBeyondTheBasicPlane) {
  const LowerCase& c = GetParam();
  EXPECT_EQ(static_cast<uint32_t>(platform::lowerRune(c.in)), static_cast<uint32_t>(c.out))
      << std::hex << static_cast<uint32_t>(c.in);
}

INSTANTIATE_TEST_SUITE_P(Rows, WindowsLowerRune, ::testing::ValuesIn(kLowered),
                         testing_support::rowsNamedBy([](const LowerCase& c) {
                           char name[16];
                           std::snprintf(name, sizeof name, "U+%04X", static_cast<unsigned>(c.in));
                           return std::string(name);
                         }));

}  // namespace

TEST(WindowsSystem, LowerCaseBeyondTheBasicPlaneInAText) {
  std::string mixed;
  appendUTF8(mixed, 0x10400);
  mixed += "API\xff";
  std::string want;
  appendUTF8(want, 0x10428);
  want += "api\xff";
  EXPECT_EQ(platform::unicodeLower(mixed), want);
}

TEST(WindowsSystem, SecureRandomnessAndUUIDs) {
  for (size_t n : {0u, 1u, 16u, 4097u}) {
    auto r = platform::secureRandomBytes(n);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->size(), n);
  }
  EXPECT_NE(*platform::secureRandomBytes(32), *platform::secureRandomBytes(32));
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    auto u = platform::newUUIDv4();
    ASSERT_TRUE(u.has_value());
    EXPECT_TRUE(std::regex_match(*u, form)) << *u;
    seen.insert(*u);
  }
  EXPECT_EQ(seen.size(), 50u);
  std::set<uint32_t> fast;
  for (int i = 0; i < 50; ++i) fast.insert(platform::fastRandomU32());
  EXPECT_GT(fast.size(), 45u);
}

TEST(WindowsSystem, InterfacesIncludeTheLoopbackWithItsAddresses) {
  auto list = platform::listInterfaces();
  ASSERT_TRUE(list.has_value());
  bool loopbackV4 = false;
  for (const auto& iface : *list) {
    EXPECT_FALSE(iface.name.empty());
    if (!iface.loopback || !iface.up) continue;
    for (const auto& a : iface.addresses) {
      loopbackV4 = loopbackV4 || (!a.v6 && a.bytes[0] == 127 && a.bytes[1] == 0 && a.bytes[2] == 0 && a.bytes[3] == 1 &&
                                  std::all_of(a.bytes.begin() + 4, a.bytes.end(), [](uint8_t b) { return b == 0; }));
    }
  }
  EXPECT_TRUE(loopbackV4);
}
