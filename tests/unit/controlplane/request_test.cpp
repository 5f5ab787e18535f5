#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "controlplane/control_plane.h"
#include "fake_http_client.h"
#include "http/client.h"

using namespace tavrin;

namespace {

using Headers = std::vector<HttpHeader>;
constexpr const char* kBase = "https://cp.example.com/base";

}  // namespace

TEST(AuthorizeRequest, DeviceIDHeaderOnlyWhenSet) {
  testing_support::FakeHttpClient fake;
  HttpRequest r;
  ControlPlane(kBase, "tok-1", "", fake).authorizeRequest(r);
  EXPECT_EQ(r.headers, (Headers{{"Authorization", "Bearer tok-1", true}}));

  const ControlPlane withID(kBase, "tok-1", "0f8fad5b-d9cb-469f-a165-70867728950e", fake);
  withID.authorizeRequest(r);  // a second call replaces, never duplicates
  EXPECT_EQ(r.headers, (Headers{{"Authorization", "Bearer tok-1", true},
                                {"X-Tavrin-Device-Id", "0f8fad5b-d9cb-469f-a165-70867728950e", true}}));
}

TEST(NewControlPlaneRequest, BodyDecidesContentType) {
  testing_support::FakeHttpClient fake;
  const ControlPlane a(kBase, "t", "dev", fake);

  HttpRequest get = a.newControlPlaneRequest("GET", "/v1/agent/config", std::nullopt);
  EXPECT_EQ(get.method, "GET");
  EXPECT_EQ(get.url, "https://cp.example.com/base/v1/agent/config");
  EXPECT_FALSE(get.body.has_value());
  EXPECT_EQ(get.headers, (Headers{{"Authorization", "Bearer t", true}, {"X-Tavrin-Device-Id", "dev", true}}));

  HttpRequest post = a.newControlPlaneRequest("POST", "/v1/agent/ip-report", std::string("{}"));
  EXPECT_EQ(post.url, "https://cp.example.com/base/v1/agent/ip-report");
  ASSERT_TRUE(post.body.has_value());
  EXPECT_EQ(*post.body, "{}");
  EXPECT_EQ(post.headers, (Headers{{"Authorization", "Bearer t", true},
                                   {"X-Tavrin-Device-Id", "dev", true},
                                   {"Content-Type", "application/json", false}}));

  // An empty JSON body is still a body.
  HttpRequest empty = a.newControlPlaneRequest("POST", "/x", std::string());
  EXPECT_EQ(empty.headers.back(), (HttpHeader{"Content-Type", "application/json", false}));
}
