// The install step's arguments, and the proxy URL it stores held to the
// settings' own parser and limit.
#include "core/install.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "test_support.h"

using namespace tavrin;
namespace fs = std::filesystem;

namespace {

const std::string kMarker = "--tavrin-internal-install";

struct ArgsCase {
  const char* name;
  std::vector<std::string> args;
  InstallOptions want;
  std::string error;
};

void PrintTo(const ArgsCase& c, std::ostream* os) { *os << c.name; }

const ArgsCase kArgs[] = {
    {"TheMarkerAlone", {kMarker}, {}, ""},
    {"ATokenFileAndAProxyURLTrimmed",
     {kMarker, "--token-file", "C:\\t.txt", "--proxy-url", " \thttp://proxy:3128 \r\n"},
     {.tokenFile = "C:\\t.txt", .proxyURL = "http://proxy:3128"},
     ""},
    {"KeepTheProxyURL",
     {kMarker, "--token-file", "-", "--keep-proxy-url"},
     {.tokenFile = "-", .keepProxyURL = true},
     ""},
    {"WaitStopped", {kMarker, "--wait-stopped"}, {.waitStopped = true}, ""},
    // A value is taken whole, whatever it looks like.
    {"AValueIsTakenWhole", {kMarker, "--token-file", "--wait-stopped"}, {.tokenFile = "--wait-stopped"}, ""},
    {"ATokenFileWithoutItsValue", {kMarker, "--token-file"}, {}, "install: --token-file needs a value"},
    {"AProxyURLWithoutItsValue", {kMarker, "--proxy-url"}, {}, "install: --proxy-url needs a value"},
    {"AnUnknownArgument", {kMarker, "--wait-stopped", "--force"}, {}, "install: unknown argument --force"},
    {"TheMarkerTwice", {kMarker, kMarker}, {}, "install: unknown argument " + kMarker},
};

class InstallArgs : public testing::TestWithParam<ArgsCase> {};

TEST_P(InstallArgs, ParsesEachOptionAndRefusesTheRest) {
  const ArgsCase& c = GetParam();
  auto got = parseInstallArgs(c.args);
  if (!c.error.empty()) {
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), c.error);
    return;
  }
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->tokenFile, c.want.tokenFile);
  EXPECT_EQ(got->proxyURL, c.want.proxyURL);
  EXPECT_EQ(got->keepProxyURL, c.want.keepProxyURL);
  EXPECT_EQ(got->waitStopped, c.want.waitStopped);
}

INSTANTIATE_TEST_SUITE_P(Rows, InstallArgs, testing::ValuesIn(kArgs),
                         [](const testing::TestParamInfo<ArgsCase>& info) { return info.param.name; });

// A proxy URL of `n` characters.
std::string proxyURLOfLength(size_t n) {
  const std::string head = "http://";
  const std::string tail = ".example:3128";
  return head + std::string(n - head.size() - tail.size(), 'a') + tail;
}

struct StoreCase {
  const char* name;
  std::string url;
  std::string error;
};

void PrintTo(const StoreCase& c, std::ostream* os) { *os << c.name; }

const StoreCase kStores[] = {
    {"TheLongestURL", proxyURLOfLength(2048), ""},
    {"OneCharacterTooLong", proxyURLOfLength(2049), "proxy URL is invalid"},
    {"EightKiB", proxyURLOfLength(8 * 1024), "proxy URL is invalid"},
    {"AnotherScheme", "ftp://proxy:21", "proxy URL must use http, https, or socks5"},
};

class InstallFilesTest : public testing_support::ScratchDirTest, public testing::WithParamInterface<StoreCase> {};

TEST_P(InstallFilesTest, StoresOnlyAProxyURLTheSettingsAccept) {
  const StoreCase& c = GetParam();
  put(dir_ / "token.txt", "  tok-install\r\n");
  const fs::path data = dir_ / "data";
  const InstallOptions o{.tokenFile = (dir_ / "token.txt").string(), .proxyURL = c.url};
  auto r = storeInstallFiles(o, data.string());
  if (!c.error.empty()) {
    ASSERT_FALSE(r.has_value()) << c.url.size();
    EXPECT_EQ(r.error().message(), c.error);
    // Refused before anything is written.
    EXPECT_FALSE(fs::exists(data)) << c.url.size();
    return;
  }
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(slurp(data / "proxy.url"), c.url);
  EXPECT_EQ(slurp(data / "device.token"), "tok-install");
  EXPECT_TRUE(fs::exists(data / "device.id"));
  EXPECT_EQ(slurp(data / "device.id"), "");
}

INSTANTIATE_TEST_SUITE_P(Rows, InstallFilesTest, testing::ValuesIn(kStores),
                         [](const testing::TestParamInfo<StoreCase>& info) { return info.param.name; });

}  // namespace
