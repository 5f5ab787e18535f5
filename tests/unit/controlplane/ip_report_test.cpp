#include "controlplane/ip_report.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "base/ip_address.h"

using namespace tavrin;
using platform::InterfaceAddress;
using platform::NetworkInterface;

namespace {

std::array<uint8_t, 16> groups(std::array<uint16_t, 8> g) {
  std::array<uint8_t, 16> a{};
  for (size_t i = 0; i < 8; ++i) {
    a[2 * i] = static_cast<uint8_t>(g[i] >> 8);
    a[2 * i + 1] = static_cast<uint8_t>(g[i] & 0xff);
  }
  return a;
}

InterfaceAddress v6(std::array<uint16_t, 8> g) { return InterfaceAddress{.v6 = true, .bytes = groups(g)}; }

InterfaceAddress v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  InterfaceAddress addr;
  addr.bytes[0] = a;
  addr.bytes[1] = b;
  addr.bytes[2] = c;
  addr.bytes[3] = d;
  return addr;
}

NetworkInterface iface(std::string name, std::vector<InterfaceAddress> addrs, bool up = true, bool loopback = false) {
  return NetworkInterface{.name = std::move(name), .up = up, .loopback = loopback, .addresses = std::move(addrs)};
}

InterfaceAddress tentative(InterfaceAddress a) {
  a.tentative = true;
  return a;
}

const InterfaceAddress kGlobalA = v6({0x2001, 0x470, 0x1f0b, 0x16, 0, 0, 0, 0xa});
const InterfaceAddress kGlobalB = v6({0x2a02, 0x8108, 0, 0, 0, 0, 0, 0xb});

}  // namespace

TEST(FormatIPv6, CanonicalText) {
  struct Case {
    std::array<uint16_t, 8> g;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{0, 0, 0, 0, 0, 0, 0, 0}, "::"},
      {{0, 0, 0, 0, 0, 0, 0, 1}, "::1"},
      {{1, 0, 0, 0, 0, 0, 0, 0}, "1::"},
      {{0x2001, 0xdb8, 0, 0, 0, 0, 0, 1}, "2001:db8::1"},
      {{0x2001, 0x0db8, 0x00ab, 0x000c, 0x0d00, 0xe000, 0xABCD, 0xEF01}, "2001:db8:ab:c:d00:e000:abcd:ef01"},
      {{0x2001, 0xdb8, 0, 1, 1, 1, 1, 1}, "2001:db8:0:1:1:1:1:1"},  // one zero group stays
      {{0x2001, 0, 0, 1, 0, 0, 0, 1}, "2001:0:0:1::1"},           // the longer run
      {{0x2001, 0xdb8, 0, 0, 1, 0, 0, 1}, "2001:db8::1:0:0:1"},   // the first of equal runs
      {{0, 0, 1, 0, 0, 0, 0, 0}, "0:0:1::"},
      {{0, 0, 0, 1, 0, 0, 0, 0}, "0:0:0:1::"},
      {{0, 0, 1, 0, 0, 1, 0, 0}, "::1:0:0:1:0:0"},
      {{0xfe80, 0, 0, 0, 0x1ff, 0xfe23, 0x4567, 0x890a}, "fe80::1ff:fe23:4567:890a"},
      {{1, 2, 3, 4, 5, 6, 7, 8}, "1:2:3:4:5:6:7:8"},
      {{0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff},
       "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
      {{0, 0, 0, 0, 0, 0xffff, 0xc000, 0x0201}, "::ffff:192.0.2.1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatIPv6(groups(c.g)), c.want);
  }
}

TEST(ChooseGlobalIPv6, Table) {
  struct Case {
    std::string name;
    std::vector<NetworkInterface> interfaces;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"no interfaces", {}, ""},
      {"ipv4 only", {iface("eth0", {v4(192, 0, 2, 1), v4(10, 0, 0, 1)})}, ""},
      {"down interface skipped", {iface("eth0", {kGlobalA}, false), iface("eth1", {kGlobalB})}, "2a02:8108::b"},
      {"loopback skipped", {iface("lo", {kGlobalA}, true, true), iface("eth0", {kGlobalB})}, "2a02:8108::b"},
      {"down loopback skipped", {iface("lo", {kGlobalA}, false, true)}, ""},
      {"v4-mapped skipped", {iface("eth0", {v6({0, 0, 0, 0, 0, 0xffff, 0xc000, 0x201}), kGlobalB})}, "2a02:8108::b"},
      {"unspecified and loopback address skipped",
       {iface("eth0", {v6({0, 0, 0, 0, 0, 0, 0, 0}), v6({0, 0, 0, 0, 0, 0, 0, 1}), kGlobalB})}, "2a02:8108::b"},
      {"multicast skipped", {iface("eth0", {v6({0xff02, 0, 0, 0, 0, 0, 0, 1}), v6({0xff0e, 0, 0, 0, 0, 0, 0, 0x101})})},
       ""},
      {"link-local skipped",
       {iface("eth0", {v6({0xfe80, 0, 0, 0, 0, 0, 0, 1}), v6({0xfebf, 0xffff, 0, 0, 0, 0, 0, 1})})}, ""},
      {"unique-local skipped", {iface("eth0", {v6({0xfc00, 0, 0, 0, 0, 0, 0, 1}), v6({0xfd12, 0x3456, 0, 0, 0, 0, 0, 1})})},
       ""},
      {"link-local and unique-local only",
       {iface("eth0", {v6({0xfe80, 0, 0, 0, 0, 0, 0, 1})}), iface("eth1", {v6({0xfd00, 0, 0, 0, 0, 0, 0, 1})})}, ""},
      {"site-local kept", {iface("eth0", {v6({0xfec0, 0, 0, 0, 0, 0, 0, 1})})}, "fec0::1"},
      {"just below link-local kept", {iface("eth0", {v6({0xfe7f, 0, 0, 0, 0, 0, 0, 2})})}, "fe7f::2"},
      {"documentation kept", {iface("eth0", {v6({0x2001, 0xdb8, 0, 0, 0, 0, 0, 1})})}, "2001:db8::1"},
      {"just outside unique-local kept", {iface("eth0", {v6({0xfe00, 0, 0, 0, 0, 0, 0, 1})})}, "fe00::1"},
      {"first in address order", {iface("eth0", {kGlobalB, kGlobalA})}, "2a02:8108::b"},
      {"first in interface order", {iface("eth0", {kGlobalA}), iface("eth1", {kGlobalB})}, "2001:470:1f0b:16::a"},
      {"skips to the next interface",
       {iface("wan", {v4(198, 51, 100, 7), v6({0xfe80, 0, 0, 0, 0, 0, 0, 7})}), iface("wan6", {kGlobalB, kGlobalA})},
       "2a02:8108::b"},
      {"tentative skipped", {iface("eth0", {tentative(kGlobalA), kGlobalB})}, "2a02:8108::b"},
      {"tentative only", {iface("eth0", {tentative(kGlobalA)}), iface("eth1", {v4(192, 0, 2, 1)})}, ""},
      {"tentative skipped to the next interface", {iface("eth0", {tentative(kGlobalB)}), iface("eth1", {kGlobalA})},
       "2001:470:1f0b:16::a"},
      {"leading zeros compressed", {iface("eth0", {v6({0x2001, 0x0db8, 0x0000, 0x0000, 0x0000, 0x0000, 0x00a0, 0x0001})})},
       "2001:db8::a0:1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(chooseGlobalIPv6(c.interfaces), c.want) << c.name;
  }
}
