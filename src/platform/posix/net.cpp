// Network interface listing on getifaddrs, and the sockets' own counts.
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <linux/tcp.h>  // tcp_info with its byte counts, which libc headers may lack
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstring>
#include <map>

#include "platform/net.h"

namespace tavrin::platform {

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
  for (auto& iface : found) {
    // An entry whose name no longer resolves (it vanished meanwhile) goes last.
    unsigned index = if_nametoindex(iface.name.c_str());
    if (index == 0) index = UINT_MAX;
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
