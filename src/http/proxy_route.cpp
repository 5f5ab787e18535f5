#include "http/proxy_route.h"

#include <curl/curl.h>

#include "base/ip_address.h"
#include "base/text.h"

namespace tavrin {

namespace {

// The URL's host as libcurl takes it from the URL: its case and a trailing
// dot kept, as libcurl's own errors show it. Empty when the URL does not parse.
std::string urlHost(const std::string& url) {
  std::string host;
  CURLU* u = curl_url();
  char* part = nullptr;
  if (u && curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_HOST, &part, 0) == CURLUE_OK && part) {
    host = part;
  }
  curl_free(part);
  curl_url_cleanup(u);
  return host;
}

bool isSet(const char* value) { return value && *value; }

// True when a proxy variable that libcurl reads for the scheme is set.
bool environmentNamesProxy(const EnvironmentLookup& environment, bool https) {
  for (const char* name : {https ? "https_proxy" : "http_proxy", https ? "HTTPS_PROXY" : "HTTP_PROXY",
                           "all_proxy", "ALL_PROXY"}) {
    if (isSet(environment(name))) return true;
  }
  return false;
}

// The proxy as libcurl is given it: the host exactly as written (brackets,
// %-escapes and zone included), with the kind's default port when none was
// written.
std::string curlProxyAddress(const ParsedURL& proxy) {
  std::string hostPort = proxy.hostPort;
  if (proxy.port.empty()) {
    if (!hostPort.empty() && hostPort.back() == ':') hostPort.pop_back();
    hostPort += ":" + proxy.portOrDefault();
  }
  return std::string(proxyKindInfo(proxy.kind).curlScheme) + "://" + hostPort;
}

}  // namespace

HopRoute routeHop(const std::optional<ParsedURL>& proxy, std::string_view noProxy, const std::string& url,
                  const UrlOrigin& origin, const EnvironmentLookup& environment) {
  HopRoute route;
  const HopName destination{urlHost(url), origin.port, false};
  if (!proxy) {
    // libcurl's own proxy environment handling applies, except that it reads
    // http_proxy only in lower case (a guard for CGI programs, where a request
    // header can plant HTTP_PROXY). The agent is no CGI program: for http
    // destinations the upper-case spelling counts too. NO_PROXY still applies.
    const char* upper = environment("HTTP_PROXY");
    const bool plainHTTP = asciiLower(std::string_view(url).substr(0, 7)) == "http://";
    if (plainHTTP && !isSet(environment("http_proxy")) && isSet(upper)) route.curlProxy = upper;
    // With a proxy variable in the environment, libcurl decides (NO_PROXY
    // included) whether it needs the proxy's name or the destination's: that
    // lookup is left to libcurl. The agent's own proxy setting is the way to
    // route a device through a proxy.
    if (!environmentNamesProxy(environment, origin.scheme == "https")) route.names.push_back(destination);
  } else if (matchesNoProxy(writtenHostPort(url), noProxy)) {
    route.curlProxy = "";
    route.names.push_back(destination);
  } else {
    route.curlProxy = curlProxyAddress(*proxy);
    route.viaProxy = true;
    route.names.push_back(HopName{proxy->host, proxy->portOrDefault(), true});
    switch (proxyKindInfo(proxy->kind).destinationNames) {
      case DestinationNames::proxy:
        break;
      case DestinationNames::agent:
        route.names.push_back(destination);
        break;
    }
  }
  // Names outside ASCII are left to libcurl too: its IDN conversion decides
  // what it looks up.
  std::erase_if(route.names, [](const HopName& n) {
    return n.host.empty() || isAddressLiteral(n.host) || !asciiOnly(n.host);
  });
  return route;
}

}  // namespace tavrin
