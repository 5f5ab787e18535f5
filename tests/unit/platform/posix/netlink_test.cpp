// The address dump's messages read as listInterfaces takes them, malformed
// ones included: whatever the reply holds, the reading ends.
#include <linux/if_addr.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/posix/netlink.h"
#include "row_names.h"

namespace tavrin::platform {
namespace {

// `declaredLen` changes only the length written in the attribute's header; the payload is still
// laid out in full. An empty optional means the true length, while 0 is a lie like any other.
struct Attr {
  uint16_t type;
  std::vector<uint8_t> payload;
  std::optional<uint16_t> declaredLen;  // a length that lies, for the malformed cases
};

// An RTM_NEWADDR message as the kernel lays it out: header, ifaddrmsg, attributes.
std::vector<char> message(uint8_t family, uint32_t index, const std::vector<Attr>& attrs) {
  std::vector<char> out(NLMSG_LENGTH(sizeof(ifaddrmsg)));
  ifaddrmsg m{};
  m.ifa_family = family;
  m.ifa_index = index;
  std::memcpy(out.data() + NLMSG_HDRLEN, &m, sizeof m);
  for (const Attr& a : attrs) {
    rtattr h{};
    h.rta_type = a.type;
    // RTA_LENGTH counts header and payload, RTA_SPACE the padding to four bytes as well: "eth"
    // declares 7 and takes 8, so the next attribute starts aligned.
    h.rta_len = a.declaredLen.value_or(static_cast<uint16_t>(RTA_LENGTH(a.payload.size())));
    const size_t at = out.size();
    out.resize(at + RTA_SPACE(a.payload.size()));
    // The pointer is taken after the resize, which may have moved the buffer.
    std::memcpy(out.data() + at, &h, sizeof h);
    std::memcpy(out.data() + at + RTA_LENGTH(0), a.payload.data(), a.payload.size());
  }
  // Written last, as its length is the size of the finished message. That length stays true even
  // when an attribute's own is not.
  nlmsghdr h{};
  h.nlmsg_len = static_cast<uint32_t>(out.size());
  h.nlmsg_type = RTM_NEWADDR;
  std::memcpy(out.data(), &h, sizeof h);
  return out;
}

const std::vector<uint8_t> kV4Peer = {192, 0, 2, 1};
const std::vector<uint8_t> kV4Own = {192, 0, 2, 2};
std::vector<uint8_t> flagBytes(uint32_t flags) {
  std::vector<uint8_t> out(sizeof flags);
  std::memcpy(out.data(), &flags, sizeof flags);
  return out;
}

const std::vector<uint8_t> kV6 = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7};

// Index, family, then the bytes in decimal, so 0x0d 0xb8 reads "13 184".
std::string text(const std::optional<std::pair<unsigned, InterfaceAddress>>& got) {
  if (!got) return "nothing";
  std::string out = std::to_string(got->first) + (got->second.v6 ? " v6" : " v4");
  for (size_t i = 0; i < (got->second.v6 ? 16u : 4u); ++i) out += " " + std::to_string(got->second.bytes[i]);
  if (got->second.tentative) out += " tentative";
  return out;
}

struct DumpCase {
  const char* name;
  std::vector<char> msg;
  std::string want;
};

// On a point-to-point link IFA_ADDRESS is the peer, so IFA_LOCAL must win. An attribute of length
// 0 would never move the reading on, so it stops there and the good address behind it is not seen.
// The declared 200 runs past the message, so that attribute is ignored and the earlier address
// stands.
const std::vector<DumpCase> kDumps = {
    {"an IPv6 address", message(AF_INET6, 3, {{IFA_ADDRESS, kV6, {}}}),
     "3 v6 32 1 13 184 0 0 0 0 0 0 0 0 0 0 0 7"},
    {"the own end of a point-to-point link",
     message(AF_INET, 5, {{IFA_ADDRESS, kV4Peer, {}}, {IFA_LOCAL, kV4Own, {}}}), "5 v4 192 0 2 2"},
    {"an address of the wrong size", message(AF_INET, 5, {{IFA_ADDRESS, kV6, {}}}), "nothing"},
    {"not an address family", message(AF_PACKET, 2, {{IFA_ADDRESS, kV4Own, {}}}), "nothing"},
    {"an attribute of length 0 ends the message", message(AF_INET, 4, {{IFA_LABEL, {'e', 't', 'h'}, 0}, {IFA_ADDRESS, kV4Own, {}}}),
     "nothing"},
    {"an attribute past the message's end ends it, what came before stays",
     message(AF_INET, 4, {{IFA_ADDRESS, kV4Own, {}}, {IFA_LOCAL, kV4Peer, 200}}), "4 v4 192 0 2 2"},
};

class NetlinkDumpedAddress : public ::testing::TestWithParam<DumpCase> {};

TEST_P(NetlinkDumpedAddress, EachMessageGivesItsAddressOrNothing) {
  const DumpCase& c = GetParam();
  EXPECT_EQ(text(posix::dumpedAddress(c.msg.data(), c.msg.size())), c.want) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Rows, NetlinkDumpedAddress, ::testing::ValuesIn(kDumps),
                         testing_support::rowsNamedBy([](const DumpCase& c) { return c.name; }));

// The header still declares all 32 bytes but only 18 are handed over, so the reading must go by
// the size it is given.
TEST(NetlinkAddressDump, AMessageCutInsideItsHeaderGivesNothing) {
  const std::vector<char> whole = message(AF_INET, 4, {{IFA_ADDRESS, kV4Own, {}}});
  EXPECT_EQ(text(posix::dumpedAddress(whole.data(), NLMSG_HDRLEN + 2)), "nothing") << "cut inside its ifaddrmsg";
}

}  // namespace
}  // namespace tavrin::platform
