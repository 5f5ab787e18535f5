// Network interface listing over one netlink dump of the addresses, and the
// sockets' own counts.
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <linux/tcp.h>  // tcp_info with its byte counts, which libc headers may lack
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "platform/net.h"
#include "platform/posix/netlink.h"

namespace tavrin::platform {

namespace {

struct OwnedFd {
  explicit OwnedFd(int f) : fd(f) {}
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd() {
    if (fd >= 0) ::close(fd);
  }
  int fd;
};

constexpr size_t align4(size_t n) { return (n + 3) & ~size_t{3}; }

// A netlink header or attribute header at `at` of a reply, copied out (the
// reply is bytes; nothing in it is read in place).
template <typename T>
T headerAt(const char* at) {
  T out;
  std::memcpy(&out, at, sizeof out);
  return out;
}

}  // namespace

namespace posix {

std::optional<std::pair<unsigned, InterfaceAddress>> dumpedAddress(const char* msg, size_t len) {
  const size_t start = align4(sizeof(nlmsghdr)) + align4(sizeof(ifaddrmsg));
  if (len < start) return std::nullopt;
  const auto m = headerAt<ifaddrmsg>(msg + align4(sizeof(nlmsghdr)));
  const size_t size = m.ifa_family == AF_INET ? 4 : m.ifa_family == AF_INET6 ? 16 : 0;
  if (size == 0) return std::nullopt;
  std::optional<InterfaceAddress> address, local;
  uint32_t flags = m.ifa_flags;
  for (size_t at = start; len - at >= sizeof(rtattr);) {
    const auto a = headerAt<rtattr>(msg + at);
    if (a.rta_len < sizeof(rtattr) || a.rta_len > len - at) break;
    const size_t payload = a.rta_len - align4(sizeof(rtattr));
    if ((a.rta_type == IFA_ADDRESS || a.rta_type == IFA_LOCAL) && payload == size) {
      InterfaceAddress addr;
      addr.v6 = m.ifa_family == AF_INET6;
      std::memcpy(addr.bytes.data(), msg + at + align4(sizeof(rtattr)), size);
      (a.rta_type == IFA_LOCAL ? local : address) = addr;
    } else if (a.rta_type == IFA_FLAGS && payload >= sizeof flags) {
      // IFA_FLAGS, where the kernel sends it, holds all 32 bits of the flags.
      std::memcpy(&flags, msg + at + align4(sizeof(rtattr)), sizeof flags);
    }
    at += std::min(align4(a.rta_len), len - at);
  }
  if (!local && !address) return std::nullopt;
  InterfaceAddress chosen = local ? *local : *address;
  // Not yet the interface's (duplicate address detection running), or never
  // to be (detection failed).
  chosen.tentative = chosen.v6 && (flags & (IFA_F_TENTATIVE | IFA_F_DADFAILED)) != 0;
  return std::pair{static_cast<unsigned>(m.ifa_index), chosen};
}

}  // namespace posix

// The kernel's dump of every address (in the order it reports them),
// gathered per interface; each interface's name and flags come by its
// index. One dump of addresses, where getifaddrs asks for the links too.
std::optional<std::vector<NetworkInterface>> listInterfaces() {
  OwnedFd nl(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (nl.fd < 0) return std::nullopt;
  struct {
    nlmsghdr h;
    ifaddrmsg m;
  } req{};
  req.h.nlmsg_len = sizeof req;
  req.h.nlmsg_type = RTM_GETADDR;
  req.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  req.h.nlmsg_seq = 1;
  req.m.ifa_family = AF_UNSPEC;
  if (::send(nl.fd, &req, sizeof req, 0) != static_cast<ssize_t>(sizeof req)) return std::nullopt;

  std::map<unsigned, NetworkInterface> byIndex;  // ordered by the interface index
  std::vector<char> buf(32768);
  for (bool done = false; !done;) {
    const ssize_t got = ::recv(nl.fd, buf.data(), buf.size(), 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return std::nullopt;
    const auto len = static_cast<size_t>(got);
    for (size_t at = 0; !done && len - at >= sizeof(nlmsghdr);) {
      const auto h = headerAt<nlmsghdr>(buf.data() + at);
      if (h.nlmsg_len < sizeof(nlmsghdr) || h.nlmsg_len > len - at) return std::nullopt;
      if (h.nlmsg_type == NLMSG_DONE) done = true;
      if (h.nlmsg_type == NLMSG_ERROR) return std::nullopt;
      if (h.nlmsg_type == RTM_NEWADDR) {
        if (auto addr = posix::dumpedAddress(buf.data() + at, h.nlmsg_len)) byIndex[addr->first].addresses.push_back(addr->second);
      }
      at += std::min(align4(h.nlmsg_len), len - at);
    }
  }

  OwnedFd probe(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  std::vector<NetworkInterface> out;
  for (auto& [index, iface] : byIndex) {
    char name[IF_NAMESIZE];
    if (!if_indextoname(index, name)) continue;  // it vanished meanwhile
    ifreq flags{};
    std::memcpy(flags.ifr_name, name, std::min(std::strlen(name), sizeof flags.ifr_name - 1));
    if (probe.fd >= 0 && ::ioctl(probe.fd, SIOCGIFFLAGS, &flags) == 0) {
      iface.up = (flags.ifr_flags & IFF_UP) != 0;
      iface.loopback = (flags.ifr_flags & IFF_LOOPBACK) != 0;
    }
    iface.name = name;
    out.push_back(std::move(iface));
  }
  return out;
}

// Linux counts the bytes of a TCP connection since 4.1; an older kernel
// fills a shorter tcp_info, without them.
std::optional<uint64_t> socketBytesReceived(SocketHandle s) {
  tcp_info info{};
  socklen_t len = sizeof info;
  if (getsockopt(static_cast<int>(s), IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return std::nullopt;
  if (len < offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received) return std::nullopt;
  return info.tcpi_bytes_received;
}

void shutdownSocket(SocketHandle s) { ::shutdown(static_cast<int>(s), SHUT_RDWR); }

void closeSocket(SocketHandle s, bool reset) {
  if (reset) {
    const linger now{1, 0};
    (void)::setsockopt(static_cast<int>(s), SOL_SOCKET, SO_LINGER, &now, sizeof now);
  }
  ::close(static_cast<int>(s));
}

}  // namespace tavrin::platform
