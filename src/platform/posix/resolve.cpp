// Name resolution on getaddrinfo.
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "platform/net.h"
#include "platform/system.h"

namespace tavrin::platform {

Result<std::vector<std::string>> resolveHost(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;  // one entry per address rather than one per socket type
  addrinfo* head = nullptr;
  const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &head);
  if (rc != 0) {
    const std::string why = rc == EAI_SYSTEM ? systemErrorText(errno) : std::string(gai_strerror(rc));
    return fail(Error::net("lookup " + host + ": " + why, NetKind::dns));
  }
  std::vector<std::string> out;
  for (const addrinfo* ai = head; ai; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    char text[256];  // an IPv6 address with an interface name as its zone fits with room
    if (getnameinfo(ai->ai_addr, ai->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) != 0) continue;
    if (std::find(out.begin(), out.end(), text) == out.end()) out.emplace_back(text);
  }
  freeaddrinfo(head);
  if (out.empty()) return fail(Error::net("lookup " + host + ": no address", NetKind::dns));
  return out;
}

}  // namespace tavrin::platform
