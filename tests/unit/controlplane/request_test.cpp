#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "controlplane/control_plane.h"
#include "fake_http_client.h"
#include "http/client.h"
#include "state/device_identity.h"
#include "test_support.h"

using namespace tavrin;

namespace {

using Headers = std::vector<HttpHeader>;
constexpr const char* kBase = "https://cp.example.com/base";

}  // namespace

TEST(NewControlPlaneRequest, DeviceIDHeaderOnlyOnceTheDeviceHasOne) {
  testing_support::FakeHttpClient fake;
  testing_support::TempDir dir;
  DeviceIdentity device("", (std::filesystem::path(dir.path()) / "device-id").string());
  const ControlPlane cp(kBase, "tok-1", device, fake);
  EXPECT_EQ(cp.newControlPlaneRequest("GET", "/x", std::nullopt).headers,
            (Headers{{"Authorization", "Bearer tok-1", true}}));

  // The id activation assigns goes with every request from then on, each
  // header once.
  ASSERT_TRUE(device.assign("0f8fad5b-d9cb-469f-a165-70867728950e"));
  EXPECT_EQ(cp.newControlPlaneRequest("GET", "/x", std::nullopt).headers,
            (Headers{{"Authorization", "Bearer tok-1", true},
                     {"X-Tavrin-Device-Id", "0f8fad5b-d9cb-469f-a165-70867728950e", true}}));
}

TEST(NewControlPlaneRequest, BodyDecidesContentType) {
  testing_support::FakeHttpClient fake;
  DeviceIdentity device("dev", "");
  const ControlPlane a(kBase, "t", device, fake);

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
