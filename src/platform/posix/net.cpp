// Network interface listing on getifaddrs (with the IPv6 addresses' state
// from a route netlink dump), and the sockets' own counts.
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <linux/tcp.h>  // tcp_info with its byte counts, which libc headers may lack
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstring>
#include <map>
#include <set>
#include <utility>

#include "platform/net.h"

namespace tavrin::platform {

namespace {

using TentativeSet = std::set<std::pair<unsigned, std::array<uint8_t, 16>>>;

// The IPv6 addresses, by interface index, that duplicate address detection
// has not passed (still running, or failed). getifaddrs lists them like any
// other. Empty when the dump cannot be had: every address then counts as
// usable, as before.
TentativeSet tentativeIPv6() {
  TentativeSet out;
  const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return out;
  struct {
    nlmsghdr h;
    ifaddrmsg a;
  } req{};
  req.h.nlmsg_len = sizeof req;
  req.h.nlmsg_type = RTM_GETADDR;
  req.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  req.h.nlmsg_seq = 1;
  req.a.ifa_family = AF_INET6;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, &req, sizeof req, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) < 0) {
    ::close(fd);
    return out;
  }
  alignas(nlmsghdr) char buf[16384];
  bool done = false;
  while (!done) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    size_t left = static_cast<size_t>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR) {
        done = true;
        break;
      }
      if (h->nlmsg_type != RTM_NEWADDR || h->nlmsg_len < NLMSG_LENGTH(sizeof(ifaddrmsg))) continue;
      const auto* a = reinterpret_cast<const ifaddrmsg*>(reinterpret_cast<const char*>(h) + NLMSG_HDRLEN);
      if (a->ifa_family != AF_INET6) continue;
      uint32_t flags = a->ifa_flags;
      const uint8_t* address = nullptr;
      size_t attrLeft = IFA_PAYLOAD(h);
      for (auto* rta = IFA_RTA(a); RTA_OK(rta, attrLeft); rta = RTA_NEXT(rta, attrLeft)) {
        // IFA_FLAGS, when present, holds all 32 bits of the flags.
        if (rta->rta_type == IFA_FLAGS && RTA_PAYLOAD(rta) >= sizeof(uint32_t)) {
          std::memcpy(&flags, RTA_DATA(rta), sizeof flags);
        } else if (rta->rta_type == IFA_ADDRESS && RTA_PAYLOAD(rta) >= 16) {
          address = static_cast<const uint8_t*>(RTA_DATA(rta));
        }
      }
      if (!address || (flags & (IFA_F_TENTATIVE | IFA_F_DADFAILED)) == 0) continue;
      std::array<uint8_t, 16> bytes{};
      std::memcpy(bytes.data(), address, 16);
      out.emplace(a->ifa_index, bytes);
    }
  }
  ::close(fd);
  return out;
}

}  // namespace

std::optional<std::vector<NetworkInterface>> listInterfaces() {
  ifaddrs* head = nullptr;
  if (getifaddrs(&head) != 0) return std::nullopt;

  // getifaddrs yields one entry per address (and one per link); gather them
  // per interface name, keeping the order in which addresses are reported.
  std::vector<NetworkInterface> found;
  std::map<std::string, size_t> byName;
  for (ifaddrs* it = head; it; it = it->ifa_next) {
    if (!it->ifa_name) continue;
    auto [pos, inserted] = byName.try_emplace(it->ifa_name, found.size());
    if (inserted) found.push_back(NetworkInterface{.name = it->ifa_name, .up = false, .loopback = false, .addresses = {}});
    NetworkInterface& iface = found[pos->second];
    iface.up = (it->ifa_flags & IFF_UP) != 0;
    iface.loopback = (it->ifa_flags & IFF_LOOPBACK) != 0;

    const sockaddr* sa = it->ifa_addr;
    if (!sa) continue;
    InterfaceAddress addr;
    if (sa->sa_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
      std::memcpy(addr.bytes.data(), &in->sin_addr, 4);
    } else if (sa->sa_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
      addr.v6 = true;
      std::memcpy(addr.bytes.data(), &in6->sin6_addr, 16);
    } else {
      continue;
    }
    iface.addresses.push_back(addr);
  }
  freeifaddrs(head);

  // The system's own order is the interface index.
  std::vector<std::pair<unsigned, NetworkInterface>> indexed;
  indexed.reserve(found.size());
  const TentativeSet tentative = tentativeIPv6();
  for (auto& iface : found) {
    // An entry whose name no longer resolves (it vanished meanwhile) goes last.
    unsigned index = if_nametoindex(iface.name.c_str());
    if (index == 0) index = UINT_MAX;
    for (InterfaceAddress& addr : iface.addresses) {
      addr.tentative = addr.v6 && tentative.contains({index, addr.bytes});
    }
    indexed.emplace_back(index, std::move(iface));
  }
  std::stable_sort(indexed.begin(), indexed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<NetworkInterface> out;
  out.reserve(indexed.size());
  for (auto& [index, iface] : indexed) out.push_back(std::move(iface));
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
