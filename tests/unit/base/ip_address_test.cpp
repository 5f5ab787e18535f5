#include "base/ip_address.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using namespace tavrin;

TEST(IpAddress, ParseBothFamilies) {
  struct Case {
    std::string text;
    std::optional<std::string> canonical;  // formatIPv6 of the 16-byte form; none: not an address
    bool writtenAsV4 = false;
  };
  const std::vector<Case> cases = {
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
  for (const auto& c : cases) {
    const auto ip = parseIP(c.text);
    ASSERT_EQ(ip.has_value(), c.canonical.has_value()) << c.text;
    if (!ip) continue;
    EXPECT_EQ(formatIPv6(ip->bytes), *c.canonical) << c.text;
    EXPECT_EQ(ip->writtenAsV4, c.writtenAsV4) << c.text;
    EXPECT_EQ(isV4Mapped(ip->bytes), c.canonical->starts_with("::ffff:") && c.canonical->find('.') != std::string::npos)
        << c.text;
  }
  // Each family's own parser takes only its own text.
  EXPECT_FALSE(parseIPv4("::ffff:1.2.3.4").has_value());
  EXPECT_EQ(parseIPv4("10.1.2.3"), (std::array<uint8_t, 4>{10, 1, 2, 3}));
  EXPECT_FALSE(parseIPv6("10.1.2.3").has_value());
}

TEST(IpAddress, RangesHoldTheirFamilyOnly) {
  struct Case {
    std::string range, host;
    bool want;
  };
  const std::vector<Case> cases = {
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
  for (const auto& c : cases) {
    const auto range = parseCIDR(c.range);
    const auto host = parseIP(c.host);
    ASSERT_TRUE(range.has_value()) << c.range;
    ASSERT_TRUE(host.has_value()) << c.host;
    EXPECT_EQ(range->contains(host->bytes), c.want) << c.range << " " << c.host;
  }
  for (const std::string bad : {"10.0.0.0/33", "10.0.0.0/", "10.0.0.0", "10.0.0.0/+8", "::1/129", "x/8"}) {
    EXPECT_FALSE(parseCIDR(bad).has_value()) << bad;
  }
  EXPECT_EQ(parseCIDR("10.0.0.0/8")->prefix, 104);
  EXPECT_EQ(parseCIDR("2001:db8::/32")->prefix, 32);
}

TEST(IpAddress, AddressLiteral) {
  for (const std::string literal : {"192.0.2.1", "[::1]", "2001:db8::1", "fe80::1%eth0", "1.2"}) {
    EXPECT_TRUE(isAddressLiteral(literal)) << literal;
  }
  for (const std::string name : {"cp.example", "localhost", "1.2.3.example", "x1"}) {
    EXPECT_FALSE(isAddressLiteral(name)) << name;
  }
}
