// Settings that would carry harm further: a token that would add headers of
// its own, setting files without end, two agents on one set of files.
#include "core/settings.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/instance.h"
#include "core/settings_support.h"
#include "test_support.h"

using namespace tavrin;
using namespace tavrin::testing_support;
namespace fs = std::filesystem;

namespace {

class SettingsTest : public ScratchDirTest {
 protected:
  SettingsTest() { env_ = fileEnvironment(); }

  // The agent's own files in the scratch folder.
  TestEnvironment fileEnvironment() const {
    return {{"INSTALLATION_ID_FILE", path("etc/install.id")}, {"FRPC_CONFIG_PATH", path("var/frpc.toml")}};
  }

  Result<ClaimedSettings> load(const std::vector<std::string>& args = {}) const { return loadAndClaim(env_, args); }

  TestEnvironment env_;
};

struct TokenCase {
  const char* name;
  std::string content;
  bool ok;
};

class SettingsToken : public SettingsTest, public testing::WithParamInterface<TokenCase> {};

TEST_P(SettingsToken, ControlCharactersInTheTokenFileAreRefused) {
  const TokenCase& c = GetParam();
  const fs::path tokenFile = dir_ / "token";
  env_.set("DEVICE_TOKEN_FILE", tokenFile.string());
  put(tokenFile, c.content);
  auto s = load();
  if (c.ok) {
    EXPECT_TRUE(s.has_value()) << s.error().message();
  } else {
    ASSERT_FALSE(s.has_value()) << c.content;
    EXPECT_EQ(s.error().message(), "DEVICE_TOKEN or --device-token-file holds a control character");
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, SettingsToken,
                         testing::Values(TokenCase{"CarriageReturnAndLineFeed", "tok\r\nX-Injected: yes", false},
                                         TokenCase{"LineFeedInside", "tok\nX-Injected: yes\n", false},
                                         TokenCase{"Tab", "tok\tsecret", false},
                                         TokenCase{"Nul", std::string("tok\0x", 5), false},
                                         TokenCase{"Delete", "tok\x7f", false},
                                         TokenCase{"Escape", "tok\x1b[31m", false},
                                         // trimmed at both ends: fine
                                         TokenCase{"SpaceAndLineEndAround", "  tok-secret-123\r\n", true},
                                         TokenCase{"Spaces", "tok with spaces", true},
                                         TokenCase{"NonASCII", "tök", true}),
                         [](const testing::TestParamInfo<TokenCase>& info) { return info.param.name; });

TEST_F(SettingsTest, ControlCharactersInTheTokenVariableAreRefused) {
  env_.set("DEVICE_TOKEN", "tok\x01");
  auto fromEnv = load();
  ASSERT_FALSE(fromEnv.has_value());
  EXPECT_EQ(fromEnv.error().message(), "DEVICE_TOKEN or --device-token-file holds a control character");
}

struct FileCase {
  const char* name;
  const char* variable;
  bool big;  // the 64 KiB file and a byte; else /dev/zero
  std::string prefix;
};

class SettingsFileLimit : public SettingsTest, public testing::WithParamInterface<FileCase> {};

TEST_P(SettingsFileLimit, SettingFilesLargerThan64KiBAreRefused) {
  const FileCase& c = GetParam();
  const std::string big = (dir_ / "big").string();
  put(big, "x" + std::string(64 * 1024, ' '));
  const std::string path = c.big ? big : "/dev/zero";
  env_.set("DEVICE_TOKEN", "tok");
  env_.set(c.variable, path);
  auto s = load();
  ASSERT_FALSE(s.has_value()) << c.variable;
  EXPECT_EQ(s.error().message(), c.prefix + ": read " + path + ": file is larger than 65536 bytes");
}

INSTANTIATE_TEST_SUITE_P(
    Rows, SettingsFileLimit,
    testing::Values(FileCase{"DeviceIDFileTooLarge", "DEVICE_ID_FILE", true, "read DEVICE_ID_FILE"},
                    FileCase{"DeviceIDFileEndless", "DEVICE_ID_FILE", false, "read DEVICE_ID_FILE"},
                    FileCase{"VoucherFileTooLarge", "OEM_VOUCHER_FILE", true, "read OEM voucher file"},
                    FileCase{"ProxyURLFileEndless", "PROXY_URL_FILE", false, "read PROXY_URL file"},
                    FileCase{"NoProxyFileTooLarge", "NO_PROXY_FILE", true, "read NO_PROXY file"},
                    FileCase{"InstallationIDFileTooLarge", "INSTALLATION_ID_FILE", true, "load installation id"}),
    [](const testing::TestParamInfo<FileCase>& info) { return info.param.name; });

TEST_F(SettingsTest, ATokenFileOf64KiBStillLoads) {
  const std::string token = (dir_ / "token").string();
  put(token, std::string(64 * 1024 - 1, 't') + "\n");
  env_.set("DEVICE_TOKEN_FILE", token);
  auto fits = load();
  ASSERT_TRUE(fits.has_value()) << fits.error().message();
  EXPECT_EQ(fits->settings.deviceToken.size(), 64u * 1024 - 1);
  put(token, std::string(64 * 1024 + 1, 't'));
  auto over = load();
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().message(), "read DEVICE_TOKEN_FILE: read " + token + ": file is larger than 65536 bytes");
}

TEST_F(SettingsTest, RunModeHoldsTheInstallationLockSubmissionTakesNone) {
  env_.set("DEVICE_TOKEN", "tok");
  auto first = load();
  ASSERT_TRUE(first.has_value()) << first.error().message();
  ASSERT_TRUE(first->instance.isOpen());

  const std::string idFile = (dir_ / "etc" / "install.id").string();
  auto second = load();
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().message(), "another agent is running with installation id file " + idFile);

  auto submission = load({"-submit-diagnostics"});
  ASSERT_TRUE(submission.has_value()) << submission.error().message();
  EXPECT_FALSE(submission->instance.isOpen());
  EXPECT_TRUE(submission->settings.installationID.empty());

  first = std::unexpected(Error::make("released"));  // the first agent ends
  auto third = load();
  ASSERT_TRUE(third.has_value()) << third.error().message();
  EXPECT_EQ(third->settings.installationID + "\n", slurp(idFile));
}

// The loader reads the settings and nothing else: run mode's lock and the
// installation id are the claim's, which comes after it.
TEST_F(SettingsTest, LoadingTheSettingsTakesNoLockAndCreatesNoFile) {
  env_.set("DEVICE_TOKEN", "tok");
  auto held = load();
  ASSERT_TRUE(held.has_value()) << held.error().message();
  auto again = loadSettings(env_);
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_TRUE(again->installationID.empty());

  TestEnvironment elsewhere{{"DEVICE_TOKEN", "tok"},
                            {"INSTALLATION_ID_FILE", path("other/install.id")},
                            {"FRPC_CONFIG_PATH", path("other/frpc.toml")}};
  auto loaded = loadSettings(elsewhere);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  EXPECT_FALSE(fs::exists(dir_ / "other"));
  auto claimed = claimInstance(*loaded);
  ASSERT_TRUE(claimed.has_value()) << claimed.error().message();
  EXPECT_TRUE(claimed->isOpen());
  EXPECT_EQ(loaded->installationID + "\n", slurp(dir_ / "other" / "install.id"));
}

}  // namespace
