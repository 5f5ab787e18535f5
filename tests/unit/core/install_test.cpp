// The install step's arguments, and the proxy URL it stores held to the
// settings' own parser and limit.
#include "core/install.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "test_support.h"

using namespace tavrin;
namespace fs = std::filesystem;

namespace {

const std::string kMarker = "--tavrin-internal-install";

TEST(InstallArgs, ParsesEachOptionAndRefusesTheRest) {
  const struct {
    std::vector<std::string> args;
    InstallOptions want;
    std::string error;
  } cases[] = {
      {{kMarker}, {}, ""},
      {{kMarker, "--token-file", "C:\\t.txt", "--proxy-url", " \thttp://proxy:3128 \r\n"},
       {.tokenFile = "C:\\t.txt", .proxyURL = "http://proxy:3128"},
       ""},
      {{kMarker, "--token-file", "-", "--keep-proxy-url"}, {.tokenFile = "-", .keepProxyURL = true}, ""},
      {{kMarker, "--wait-stopped"}, {.waitStopped = true}, ""},
      // A value is taken whole, whatever it looks like.
      {{kMarker, "--token-file", "--wait-stopped"}, {.tokenFile = "--wait-stopped"}, ""},
      {{kMarker, "--token-file"}, {}, "install: --token-file needs a value"},
      {{kMarker, "--proxy-url"}, {}, "install: --proxy-url needs a value"},
      {{kMarker, "--wait-stopped", "--force"}, {}, "install: unknown argument --force"},
      {{kMarker, kMarker}, {}, "install: unknown argument " + kMarker},
  };
  for (const auto& c : cases) {
    const std::string name = testing::PrintToString(c.args);
    auto got = parseInstallArgs(c.args);
    if (!c.error.empty()) {
      ASSERT_FALSE(got.has_value()) << name;
      EXPECT_EQ(got.error().message(), c.error) << name;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << name << ": " << got.error().message();
    EXPECT_EQ(got->tokenFile, c.want.tokenFile) << name;
    EXPECT_EQ(got->proxyURL, c.want.proxyURL) << name;
    EXPECT_EQ(got->keepProxyURL, c.want.keepProxyURL) << name;
    EXPECT_EQ(got->waitStopped, c.want.waitStopped) << name;
  }
}

class InstallFilesTest : public testing_support::ScratchDirTest {};

TEST_F(InstallFilesTest, StoresOnlyAProxyURLTheSettingsAccept) {
  const std::string head = "http://";
  const std::string tail = ".example:3128";
  auto ofLength = [&](size_t n) { return head + std::string(n - head.size() - tail.size(), 'a') + tail; };
  const struct {
    std::string url;
    std::string error;
  } cases[] = {
      {ofLength(2048), ""},
      {ofLength(2049), "proxy URL is invalid"},
      {ofLength(8 * 1024), "proxy URL is invalid"},
      {"ftp://proxy:21", "proxy URL must use http, https, or socks5"},
  };
  put(dir_ / "token.txt", "  tok-install\r\n");
  int n = 0;
  for (const auto& c : cases) {
    const fs::path data = dir_ / ("data" + std::to_string(++n));
    const InstallOptions o{.tokenFile = (dir_ / "token.txt").string(), .proxyURL = c.url};
    auto r = storeInstallFiles(o, data.string());
    if (!c.error.empty()) {
      ASSERT_FALSE(r.has_value()) << c.url.size();
      EXPECT_EQ(r.error().message(), c.error);
      // Refused before anything is written.
      EXPECT_FALSE(fs::exists(data)) << c.url.size();
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(slurp(data / "proxy.url"), c.url);
    EXPECT_EQ(slurp(data / "device.token"), "tok-install");
    EXPECT_TRUE(fs::exists(data / "device.id"));
    EXPECT_EQ(slurp(data / "device.id"), "");
  }
}

}  // namespace
