// How one hop of a request reaches its server: which proxy, if any, libcurl
// is given, and which names the client's own resolver looks up for it. A
// pure function of the settings, the environment and the hop's URL.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/proxy.h"
#include "http/url_parts.h"

namespace tavrin {

// A name the own resolver looks up before a hop, with the port libcurl then
// connects to.
struct HopName {
  std::string host;
  std::string port;
  // A failed lookup of a proxy's name is worded as the proxy's, as libcurl 8
  // (the one on routers) words it for every kind of proxy.
  bool proxy = false;
  bool operator==(const HopName&) const = default;
};

struct HopRoute {
  // What libcurl is given as its proxy: unset (libcurl reads the proxy
  // variables of the environment), "" (direct, the environment shut out) or
  // the configured proxy's address.
  std::optional<std::string> curlProxy;
  // The configured proxy carries the hop: its credentials apply, the
  // environment's NO_PROXY does not.
  bool viaProxy = false;
  // What the own resolver looks up for the hop, in order; names it leaves to
  // libcurl (addresses, names outside ASCII, ...) are not here.
  std::vector<HopName> names;
  bool operator==(const HopRoute&) const = default;
};

// Reads an environment variable: nullptr when unset (std::getenv).
using EnvironmentLookup = std::function<const char*(const char* name)>;

// The route of a hop to `url` (whose origin is `origin`) with the proxy
// setting `proxy` and the bypass list `noProxy`.
HopRoute routeHop(const std::optional<ParsedURL>& proxy, std::string_view noProxy, const std::string& url,
                  const UrlOrigin& origin, const EnvironmentLookup& environment);

}  // namespace tavrin
