// Name resolution on GetAddrInfoW.
#include "platform/windows/os_error.h"  // <windows.h> before the other system headers

#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>

#include "platform/net.h"

namespace tavrin::platform {

Result<std::vector<std::string>> resolveHost(const std::string& host) {
  // Winsock is started once for the process and stays up (libcurl starts it
  // too; the calls are counted).
  static const int started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data);
  }();
  auto failure = [&host](int code) {
    return fail(Error::net(win::winError("lookup " + host, static_cast<DWORD>(code)).message(), NetKind::dns));
  };
  if (started != 0) return failure(started);

  ADDRINFOW hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;  // one entry per address rather than one per socket type
  ADDRINFOW* head = nullptr;
  const int rc = GetAddrInfoW(win::widen(host).c_str(), nullptr, &hints, &head);
  if (rc != 0) return failure(rc);
  std::vector<std::string> out;
  for (const ADDRINFOW* ai = head; ai; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    wchar_t text[NI_MAXHOST];
    if (GetNameInfoW(ai->ai_addr, static_cast<socklen_t>(ai->ai_addrlen), text, NI_MAXHOST, nullptr, 0,
                     NI_NUMERICHOST) != 0) {
      continue;
    }
    std::string address = win::narrow(text);
    if (std::find(out.begin(), out.end(), address) == out.end()) out.push_back(std::move(address));
  }
  FreeAddrInfoW(head);
  if (out.empty()) return fail(Error::net("lookup " + host + ": no address", NetKind::dns));
  return out;
}

}  // namespace tavrin::platform
