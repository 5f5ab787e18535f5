#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "core/agent.h"
#include "http/client.h"

using namespace tavrin;

namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

}  // namespace

TEST(CanonicalHeaderName, Table) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"authorization", "Authorization"},
      {"X-TAVRIN-Device-ID", "X-Tavrin-Device-Id"},
      {"x-tavrin-device-id", "X-Tavrin-Device-Id"},
      {"content-TYPE", "Content-Type"},
      {"Content-Type", "Content-Type"},
      {"a--b", "A--B"},
      {"-x", "-X"},
      {"x-", "X-"},
      {"www-authenticate", "Www-Authenticate"},
      {"x-1abc", "X-1abc"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(canonicalHeaderName(in), want) << in;
}

TEST(SetHeader, ReplacesByCanonicalNameAndKeepsPosition) {
  HttpRequest r;
  r.setHeader("authorization", "Bearer a");
  r.setHeader("content-type", "text/plain");
  r.setHeader("AUTHORIZATION", "Bearer b");
  EXPECT_EQ(r.headers, (Headers{{"Authorization", "Bearer b"}, {"Content-Type", "text/plain"}}));

  // Duplicates put there by hand collapse into the one replaced value.
  r.headers.emplace_back("Authorization", "Bearer c");
  r.setHeader("Authorization", "Bearer d");
  EXPECT_EQ(r.headers, (Headers{{"Authorization", "Bearer d"}, {"Content-Type", "text/plain"}}));
}

TEST(AuthorizeRequest, DeviceIDHeaderOnlyWhenSet) {
  Agent a;
  a.deviceToken = "tok-1";
  HttpRequest r;
  a.authorizeRequest(r);
  EXPECT_EQ(r.headers, (Headers{{"Authorization", "Bearer tok-1"}}));

  a.deviceID = "0f8fad5b-d9cb-469f-a165-70867728950e";
  a.authorizeRequest(r);  // a second call replaces, never duplicates
  EXPECT_EQ(r.headers, (Headers{{"Authorization", "Bearer tok-1"},
                                {"X-Tavrin-Device-Id", "0f8fad5b-d9cb-469f-a165-70867728950e"}}));
}

TEST(NewControlPlaneRequest, BodyDecidesContentType) {
  Agent a;
  a.apiURL = "https://cp.example.com/base";
  a.deviceToken = "t";
  a.deviceID = "dev";

  HttpRequest get = a.newControlPlaneRequest("GET", "/v1/agent/config", std::nullopt);
  EXPECT_EQ(get.method, "GET");
  EXPECT_EQ(get.url, "https://cp.example.com/base/v1/agent/config");
  EXPECT_FALSE(get.body.has_value());
  EXPECT_EQ(get.headers, (Headers{{"Authorization", "Bearer t"}, {"X-Tavrin-Device-Id", "dev"}}));

  HttpRequest post = a.newControlPlaneRequest("POST", "/v1/agent/ip-report", std::string("{}"));
  EXPECT_EQ(post.url, "https://cp.example.com/base/v1/agent/ip-report");
  ASSERT_TRUE(post.body.has_value());
  EXPECT_EQ(*post.body, "{}");
  EXPECT_EQ(post.headers, (Headers{{"Authorization", "Bearer t"},
                                   {"X-Tavrin-Device-Id", "dev"},
                                   {"Content-Type", "application/json"}}));

  // An empty JSON body is still a body.
  HttpRequest empty = a.newControlPlaneRequest("POST", "/x", std::string());
  EXPECT_EQ(empty.headers.back(), (std::pair<std::string, std::string>{"Content-Type", "application/json"}));
}
