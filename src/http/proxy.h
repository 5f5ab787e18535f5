// The outbound proxy URL and the bypass list. Pure functions: no state, no
// name resolution, no network access.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace tavrin {

// The kinds of outbound proxy.
enum class ProxyKind { http, https, socks5 };
// Every kind, in the enum's order; the parser accepts their schemes in this
// order and the scheme error lists them so.
inline constexpr ProxyKind kProxyKinds[] = {ProxyKind::http, ProxyKind::https, ProxyKind::socks5};

// Which side looks up the names of the destinations a proxy carries.
enum class DestinationNames {
  proxy,  // the agent hands the name over (CONNECT, absolute-form, socks5h)
  agent,  // the proxy is given an address the agent looked up
};

// What a proxy kind is: the one table every use of a kind reads.
struct ProxyKindInfo {
  std::string_view scheme;       // in the proxy URL, lower case
  std::string_view defaultPort;  // when the URL writes none
  std::string_view curlScheme;   // the scheme libcurl is given
  DestinationNames destinationNames;
};
// The table itself. A kind added to the enum without its row here fails to
// compile (-Wswitch); one missing from kProxyKinds fails the check in
// proxy.cpp.
constexpr ProxyKindInfo proxyKindInfo(ProxyKind kind) {
  switch (kind) {
    case ProxyKind::http:
      return {"http", "80", "http", DestinationNames::proxy};
    case ProxyKind::https:
      return {"https", "443", "https", DestinationNames::proxy};
    case ProxyKind::socks5:
      // socks5h: libcurl hands the destination's name to the proxy.
      return {"socks5", "1080", "socks5h", DestinationNames::proxy};
  }
  return {};  // no kind
}
// The kind a (lower-case) scheme names, if any.
std::optional<ProxyKind> proxyKindOfScheme(std::string_view scheme);

// An absolute URL as accepted for the outbound proxy.
struct ParsedURL {
  ProxyKind kind = ProxyKind::http;
  bool hasUserinfo = false;
  std::string username;      // percent-decoded
  bool hasPassword = false;
  std::string password;      // percent-decoded
  std::string hostPort;      // the host with its port, as written ("[::1]:8080", "proxy:")
  std::string host;          // without port and IPv6 brackets
  std::string port;          // as written, possibly empty
  std::string path;          // "" or "/"
  bool forceQuery = false;   // written with a lone "?"

  // The scheme as the URL is written with it, lower case.
  std::string_view scheme() const { return proxyKindInfo(kind).scheme; }
  // The port to connect to: the one written, else the kind's default.
  std::string portOrDefault() const;
  // RFC 3986 text: scheme://[user[:password]@]host[:port][/][?], with the
  // characters a part does not allow percent-encoded.
  std::string toString() const;
  bool operator==(const ParsedURL&) const = default;
};

// Validates the proxy URL setting. Empty or white-space text: no proxy.
// Errors: "proxy URL is invalid", "proxy URL must use http, https, or socks5"
// (the schemes of kProxyKinds).
Result<std::optional<ParsedURL>> parseProxyURL(std::string_view text);

// The lenient host/port split; never fails. Port is empty when there is none.
std::pair<std::string, std::string> splitHostPort(std::string_view s);

// True when `destination` (host, host:port, [v6], [v6]:port) is exempt from
// the proxy by the bypass list `noProxy` (raw setting text).
bool matchesNoProxy(std::string_view destination, std::string_view noProxy);

}  // namespace tavrin
