// Network interface listing on GetAdaptersAddresses, and the sockets' own counts.
//
// SIO_TCP_INFO and its TCP_INFO_v0 come with Windows 10 1703; the headers
// declare them only for that version and later, and an older system fails
// the call, which then counts nothing.
#ifndef NTDDI_VERSION
#define NTDDI_VERSION 0x0A000003
#endif
#include "platform/windows/os_error.h"  // <windows.h> before the other system headers

#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <mstcpip.h>

#include <cstring>
#include <memory>

#include "platform/net.h"

namespace tavrin::platform {

std::optional<std::vector<NetworkInterface>> listInterfaces() {
  constexpr ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
  // The list can grow between the size query and the call: ask again then.
  ULONG size = 16 * 1024;
  std::unique_ptr<unsigned char[]> buf;
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  for (int attempt = 0; attempt < 4 && rc == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buf.reset(new unsigned char[size]);
    rc = GetAdaptersAddresses(AF_UNSPEC, flags, nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.get()), &size);
  }
  std::vector<NetworkInterface> out;
  if (rc == ERROR_NO_DATA) return out;
  if (rc != NO_ERROR) return std::nullopt;

  // The system's own order, as reported.
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.get()); a; a = a->Next) {
    NetworkInterface iface;
    iface.name = a->FriendlyName ? win::narrow(a->FriendlyName) : std::string(a->AdapterName ? a->AdapterName : "");
    iface.up = a->OperStatus == IfOperStatusUp;
    iface.loopback = a->IfType == IF_TYPE_SOFTWARE_LOOPBACK;
    for (auto* u = a->FirstUnicastAddress; u; u = u->Next) {
      const sockaddr* sa = u->Address.lpSockaddr;
      if (!sa) continue;
      InterfaceAddress addr;
      if (sa->sa_family == AF_INET) {
        std::memcpy(addr.bytes.data(), &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, 4);
      } else if (sa->sa_family == AF_INET6) {
        addr.v6 = true;
        std::memcpy(addr.bytes.data(), &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, 16);
        addr.tentative = u->DadState == IpDadStateTentative || u->DadState == IpDadStateDuplicate;
      } else {
        continue;
      }
      iface.addresses.push_back(addr);
    }
    out.push_back(std::move(iface));
  }
  return out;
}

std::optional<uint64_t> socketBytesReceived(SocketHandle s) {
  DWORD version = 0;
  TCP_INFO_v0 info{};
  DWORD got = 0;
  if (WSAIoctl(static_cast<SOCKET>(s), SIO_TCP_INFO, &version, sizeof version, &info, sizeof info, &got, nullptr,
               nullptr) != 0 ||
      got < sizeof info) {
    return std::nullopt;
  }
  return info.BytesIn;
}

void shutdownSocket(SocketHandle s) { ::shutdown(static_cast<SOCKET>(s), SD_BOTH); }

void closeSocket(SocketHandle s, bool reset) {
  if (reset) {
    const linger now{1, 0};
    (void)::setsockopt(static_cast<SOCKET>(s), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&now), sizeof now);
  }
  ::closesocket(static_cast<SOCKET>(s));
}

}  // namespace tavrin::platform
