// The outbound proxy URL and the bypass list. Pure functions: no state, no
// name resolution, no network access.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace tavrin {

// An absolute URL as accepted for the outbound proxy.
struct ParsedURL {
  std::string scheme;        // lower case: "http", "https" or "socks5"
  bool hasUserinfo = false;
  std::string username;      // percent-decoded
  bool hasPassword = false;
  std::string password;      // percent-decoded
  std::string hostPort;      // the host with its port, as written ("[::1]:8080", "proxy:")
  std::string host;          // without port and IPv6 brackets
  std::string port;          // as written, possibly empty
  std::string path;          // "" or "/"
  bool forceQuery = false;   // written with a lone "?"

  // The port to connect to: the one written, else 80/443/1080 by scheme.
  std::string portOrDefault() const;
  // RFC 3986 text: scheme://[user[:password]@]host[:port][/][?], with the
  // characters a part does not allow percent-encoded.
  std::string toString() const;
  bool operator==(const ParsedURL&) const = default;
};

// Validates the proxy URL setting. Empty or white-space text: no proxy.
// Errors: "proxy URL is invalid", "proxy URL must use http, https, or socks5".
Result<std::optional<ParsedURL>> parseProxyURL(std::string_view text);

// The lenient host/port split; never fails. Port is empty when there is none.
std::pair<std::string, std::string> splitHostPort(std::string_view s);

// True when `destination` (host, host:port, [v6], [v6]:port) is exempt from
// the proxy by the bypass list `noProxy` (raw setting text).
bool matchesNoProxy(std::string_view destination, std::string_view noProxy);

}  // namespace tavrin
