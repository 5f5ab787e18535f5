#include "base/ip_address.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "row_names.h"

using namespace tavrin;
using testing_support::rowsNamedBy;

namespace {

struct ParseCase {
  std::string text;
  std::optional<std::string> canonical;  // formatIPv6 of the 16-byte form; none: not an address
  bool writtenAsV4 = false;
};

const std::vector<ParseCase> kParses = {
    {"192.0.2.1", "::ffff:192.0.2.1", true},
    {"0.0.0.0", "::ffff:0.0.0.0", true},
    {"255.255.255.255", "::ffff:255.255.255.255", true},
    {"::ffff:192.0.2.1", "::ffff:192.0.2.1", false},
    {"::ffff:c000:201", "::ffff:192.0.2.1", false},
    {"2001:DB8:0:0:0:0:0:1", "2001:db8::1", false},
    {"::", "::", false},
    {"1::", "1::", false},
    {"::1.2.3.4", "::102:304", false},
    {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304", false},
    {"01.2.3.4", std::nullopt},
    {"1.2.3.256", std::nullopt},
    {"1.2.3", std::nullopt},
    {"1.2.3.4.", std::nullopt},
    {"1::2::3", std::nullopt},
    {"12345::", std::nullopt},
    {"1:2:3:4:5:6:7", std::nullopt},
    {"1:2:3:4:5:6:7:8::", std::nullopt},
    {"::1%eth0", std::nullopt},
    {"[::1]", std::nullopt},
    {"", std::nullopt},
};

class IpAddressParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(IpAddressParse, ParseBothFamilies) {
  const ParseCase& c = GetParam();
  const auto ip = parseIP(c.text);
  ASSERT_EQ(ip.has_value(), c.canonical.has_value()) << c.text;
  if (!ip) return;
  EXPECT_EQ(formatIPv6(ip->bytes), *c.canonical) << c.text;
  EXPECT_EQ(ip->writtenAsV4, c.writtenAsV4) << c.text;
  EXPECT_EQ(isV4Mapped(ip->bytes), c.canonical->starts_with("::ffff:") && c.canonical->find('.') != std::string::npos)
      << c.text;
}

INSTANTIATE_TEST_SUITE_P(Rows, IpAddressParse, ::testing::ValuesIn(kParses),
                         rowsNamedBy([](const ParseCase& c) { return c.text; }));

}  // namespace

TEST(IpAddress, EachFamilysParserTakesOnlyItsOwnText) {
  EXPECT_FALSE(parseIPv4("::ffff:1.2.3.4").has_value());
  EXPECT_EQ(parseIPv4("10.1.2.3"), (std::array<uint8_t, 4>{10, 1, 2, 3}));
  EXPECT_FALSE(parseIPv6("10.1.2.3").has_value());
}

namespace {

struct RangeCase {
  std::string range, host;
  bool want;
};

const std::vector<RangeCase> kRanges = {
    {"10.0.0.0/8", "10.255.0.1", true},
    {"10.0.0.0/8", "11.0.0.1", false},
    {"10.0.0.0/8", "::ffff:10.0.0.1", true},
    {"::ffff:10.0.0.0/104", "10.9.9.9", true},
    {"0.0.0.0/0", "2001:db8::1", false},
    {"::/0", "2001:db8::1", true},
    {"::/0", "10.0.0.1", false},
    {"fe80::/10", "febf::1", true},
    {"fe80::/10", "fec0::1", false},
    {"192.0.2.1/32", "192.0.2.1", true},
    {"192.0.2.1/32", "192.0.2.2", false},
};

class IpAddressRange : public ::testing::TestWithParam<RangeCase> {};

TEST_P(IpAddressRange, RangesHoldTheirFamilyOnly) {
  const RangeCase& c = GetParam();
  const auto range = parseCIDR(c.range);
  const auto host = parseIP(c.host);
  ASSERT_TRUE(range.has_value()) << c.range;
  ASSERT_TRUE(host.has_value()) << c.host;
  EXPECT_EQ(range->contains(host->bytes), c.want) << c.range << " " << c.host;
}

INSTANTIATE_TEST_SUITE_P(Rows, IpAddressRange, ::testing::ValuesIn(kRanges),
                         rowsNamedBy([](const RangeCase& c) { return c.host + " in " + c.range; }));

const auto byText = rowsNamedBy([](const std::string& text) { return text; });

class IpAddressBadRange : public ::testing::TestWithParam<std::string> {};

TEST_P(IpAddressBadRange, DoesNotParse) { EXPECT_FALSE(parseCIDR(GetParam()).has_value()) << GetParam(); }

INSTANTIATE_TEST_SUITE_P(Rows, IpAddressBadRange,
                         ::testing::Values("10.0.0.0/33", "10.0.0.0/", "10.0.0.0", "10.0.0.0/+8", "::1/129", "x/8"),
                         byText);

class IpAddressLiteral : public ::testing::TestWithParam<std::string> {};

TEST_P(IpAddressLiteral, AddressLiteral) { EXPECT_TRUE(isAddressLiteral(GetParam())) << GetParam(); }

INSTANTIATE_TEST_SUITE_P(Rows, IpAddressLiteral,
                         ::testing::Values("192.0.2.1", "[::1]", "2001:db8::1", "fe80::1%eth0", "1.2"), byText);

class IpAddressName : public ::testing::TestWithParam<std::string> {};

TEST_P(IpAddressName, AddressLiteral) { EXPECT_FALSE(isAddressLiteral(GetParam())) << GetParam(); }

INSTANTIATE_TEST_SUITE_P(Rows, IpAddressName, ::testing::Values("cp.example", "localhost", "1.2.3.example", "x1"),
                         byText);

}  // namespace

TEST(IpAddress, RangePrefixesCountInTheSixteenByteForm) {
  EXPECT_EQ(parseCIDR("10.0.0.0/8")->prefix, 104);
  EXPECT_EQ(parseCIDR("2001:db8::/32")->prefix, 32);
}
