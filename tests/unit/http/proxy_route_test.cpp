#include "http/proxy_route.h"

#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <optional>
#include <string>
#include <vector>

#include "row_names.h"

namespace tavrin {
void PrintTo(const HopName& n, std::ostream* os) { *os << n.host << ":" << n.port << (n.proxy ? " (proxy)" : ""); }
}  // namespace tavrin

using namespace tavrin;

namespace {

struct RouteCase {
  std::string name;
  std::string proxy;    // the proxy setting's text; empty: none
  std::string noProxy;  // the bypass list
  std::map<std::string, std::string> environment;
  std::string url;
  HopRoute want;
};

HopName host(std::string name, std::string port) { return HopName{std::move(name), std::move(port), false}; }
HopName proxyName(std::string name, std::string port) { return HopName{std::move(name), std::move(port), true}; }

const RouteCase kRoutes[] = {
    {"no proxy anywhere", "", "", {}, "https://cp.example/v1", {std::nullopt, false, {host("cp.example", "443")}}},
    {"letter case and trailing dot kept", "", "", {}, "http://CP.Example./", {std::nullopt, false, {host("CP.Example.", "80")}}},
    {"an address needs no lookup", "", "", {}, "https://192.0.2.1:8443/", {std::nullopt, false, {}}},
    {"a bracketed address neither", "", "", {}, "https://[2001:db8::1]/", {std::nullopt, false, {}}},
    {"the environment's proxy leaves the lookup to libcurl", "", "", {{"HTTPS_PROXY", "http://env:3128"}},
     "https://cp.example/", {std::nullopt, false, {}}},
    {"so does all_proxy", "", "", {{"all_proxy", "socks5://env:1080"}}, "http://cp.example/", {std::nullopt, false, {}}},
    {"upper-case HTTP_PROXY counts for http", "", "", {{"HTTP_PROXY", "http://env:3128"}}, "http://cp.example/",
     {"http://env:3128", false, {}}},
    {"lower case wins and libcurl reads it", "", "", {{"HTTP_PROXY", "http://up:1"}, {"http_proxy", "http://low:2"}},
     "http://cp.example/", {std::nullopt, false, {}}},
    {"HTTP_PROXY is not for https", "", "", {{"HTTP_PROXY", "http://env:3128"}}, "https://cp.example/",
     {std::nullopt, false, {host("cp.example", "443")}}},
    {"an empty variable is unset", "", "", {{"HTTP_PROXY", ""}, {"HTTPS_PROXY", ""}}, "http://cp.example/",
     {std::nullopt, false, {host("cp.example", "80")}}},
    {"socks5 goes to libcurl as socks5h", "socks5://u:p@proxy.example", "", {}, "https://cp.example/",
     {"socks5h://proxy.example:1080", true, {proxyName("proxy.example", "1080")}}},
    {"http proxy with its port", "http://proxy.example:8080", "", {}, "http://cp.example/",
     {"http://proxy.example:8080", true, {proxyName("proxy.example", "8080")}}},
    {"https proxy, an empty port", "https://proxy.example:", "", {}, "https://cp.example/",
     {"https://proxy.example:443", true, {proxyName("proxy.example", "443")}}},
    {"a proxy written as an address", "http://[::1]:3128", "", {}, "https://cp.example/",
     {"http://[::1]:3128", true, {}}},
    {"the setting wins over the environment", "http://proxy.example", "", {{"HTTPS_PROXY", "http://env:3128"}},
     "https://cp.example/", {"http://proxy.example:80", true, {proxyName("proxy.example", "80")}}},
    {"the bypass list sends it direct", "http://proxy.example", "other.example, cp.example", {},
     "https://cp.example:8443/", {"", false, {host("cp.example", "8443")}}},
    {"a bypass entry for another port does not apply", "http://proxy.example", "cp.example:8443", {},
     "https://cp.example:443/", {"http://proxy.example:80", true, {proxyName("proxy.example", "80")}}},
};

class RouteHop : public ::testing::TestWithParam<RouteCase> {};

TEST_P(RouteHop, Table) {
  const RouteCase& c = GetParam();
  std::optional<ParsedURL> proxy;
  if (!c.proxy.empty()) {
    auto parsed = parseProxyURL(c.proxy);
    ASSERT_TRUE(parsed.has_value() && parsed->has_value()) << c.name;
    proxy = **parsed;
  }
  auto origin = originOf(c.url);
  ASSERT_TRUE(origin.has_value()) << c.name;
  const auto environment = [&c](const char* name) -> const char* {
    auto it = c.environment.find(name);
    return it == c.environment.end() ? nullptr : it->second.c_str();
  };
  const HopRoute got = routeHop(proxy, c.noProxy, c.url, *origin, environment);
  EXPECT_EQ(got.curlProxy, c.want.curlProxy) << c.name;
  EXPECT_EQ(got.viaProxy, c.want.viaProxy) << c.name;
  EXPECT_EQ(got.names, c.want.names) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Rows, RouteHop, ::testing::ValuesIn(kRoutes),
                         testing_support::rowsNamedBy([](const RouteCase& c) { return c.name; }));

}  // namespace
