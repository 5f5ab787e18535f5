// Settings that would carry harm further: a token that would add headers of
// its own, setting files without end, two agents on one set of files.
#include "core/settings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "test_support.h"

using namespace tavrin;
namespace fs = std::filesystem;

namespace {

// The agent's variables for one test; restored afterwards.
class EnvScope {
 public:
  EnvScope() {
    for (const char* name : kNames) {
      const char* v = std::getenv(name);
      saved_.push_back(v ? std::optional<std::string>(v) : std::nullopt);
      ::unsetenv(name);
    }
  }
  ~EnvScope() {
    for (size_t i = 0; i < std::size(kNames); ++i) {
      if (saved_[i]) {
        ::setenv(kNames[i], saved_[i]->c_str(), 1);
      } else {
        ::unsetenv(kNames[i]);
      }
    }
  }
  void set(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }

 private:
  static constexpr const char* kNames[] = {
      "DEVICE_TOKEN",  "DEVICE_TOKEN_FILE", "DEVICE_ID_FILE", "INSTALLATION_ID_FILE", "OEM_VOUCHER_FILE",
      "DEVICE_ID",     "CONTROL_API_URL",   "FRPC_PATH",      "FRPC_CONFIG_PATH",     "STATUS_PATH",
      "DIAGNOSTIC_PATH", "PROXY_URL_FILE",  "NO_PROXY_FILE",  "PROXY_URL",            "NO_PROXY",
      "CONFIG_REFRESH_SECONDS", "MAX_ACTIVE_RELAYS"};
  std::vector<std::optional<std::string>> saved_;
};

class SettingsTest : public testing_support::ScratchDirTest {
 protected:
  SettingsTest() {
    env_.set("INSTALLATION_ID_FILE", (dir_ / "etc" / "install.id").string());
    env_.set("FRPC_CONFIG_PATH", (dir_ / "var" / "frpc.toml").string());
  }

  static Result<Settings> load(std::vector<std::string> args = {}) {
    return loadArgs(args, [](std::string_view) -> Result<void> { return {}; });
  }

  EnvScope env_;
};

TEST_F(SettingsTest, ControlCharactersInTheTokenAreRefused) {
  struct TokenCase {
    std::string content;
    bool ok;
  };
  const std::vector<TokenCase> cases = {
      {"tok\r\nX-Injected: yes", false},
      {"tok\nX-Injected: yes\n", false},
      {"tok\tsecret", false},
      {std::string("tok\0x", 5), false},
      {"tok\x7f", false},
      {"tok\x1b[31m", false},
      {"  tok-secret-123\r\n", true},  // trimmed at both ends: fine
      {"tok with spaces", true},
      {"tök", true},
  };
  const fs::path tokenFile = dir_ / "token";
  env_.set("DEVICE_TOKEN_FILE", tokenFile.string());
  for (const auto& c : cases) {
    put(tokenFile, c.content);
    auto s = load();
    if (c.ok) {
      EXPECT_TRUE(s.has_value()) << s.error().message();
    } else {
      ASSERT_FALSE(s.has_value()) << c.content;
      EXPECT_EQ(s.error().message(), "DEVICE_TOKEN or --device-token-file holds a control character");
    }
  }
  env_.set("DEVICE_TOKEN", "tok\x01");
  auto fromEnv = load();
  ASSERT_FALSE(fromEnv.has_value());
  EXPECT_EQ(fromEnv.error().message(), "DEVICE_TOKEN or --device-token-file holds a control character");
}

TEST_F(SettingsTest, SettingFilesLargerThan64KiBAreRefused) {
  env_.set("DEVICE_TOKEN", "tok");
  const std::string big = (dir_ / "big").string();
  put(big, "x" + std::string(64 * 1024, ' '));
  const std::string tooLarge = ": read " + big + ": file is larger than 65536 bytes";
  const std::string endless = ": read /dev/zero: file is larger than 65536 bytes";
  struct FileCase {
    const char* variable;
    std::string path;
    std::string error;
  };
  const std::vector<FileCase> cases = {
      {"DEVICE_ID_FILE", big, "read DEVICE_ID_FILE" + tooLarge},
      {"DEVICE_ID_FILE", "/dev/zero", "read DEVICE_ID_FILE" + endless},
      {"OEM_VOUCHER_FILE", big, "read OEM voucher file" + tooLarge},
      {"PROXY_URL_FILE", "/dev/zero", "read PROXY_URL file" + endless},
      {"NO_PROXY_FILE", big, "read NO_PROXY file" + tooLarge},
      {"INSTALLATION_ID_FILE", big, "load installation id" + tooLarge},
  };
  for (const auto& c : cases) {
    EnvScope inner;
    inner.set("DEVICE_TOKEN", "tok");
    inner.set("INSTALLATION_ID_FILE", (dir_ / "etc" / "install.id").string());
    inner.set("FRPC_CONFIG_PATH", (dir_ / "var" / "frpc.toml").string());
    inner.set(c.variable, c.path);
    auto s = load();
    ASSERT_FALSE(s.has_value()) << c.variable;
    EXPECT_EQ(s.error().message(), c.error);
  }

  // A token file of exactly 64 KiB still loads.
  EnvScope inner;
  inner.set("INSTALLATION_ID_FILE", (dir_ / "etc" / "install.id").string());
  inner.set("FRPC_CONFIG_PATH", (dir_ / "var" / "frpc.toml").string());
  const std::string token = (dir_ / "token").string();
  put(token, std::string(64 * 1024 - 1, 't') + "\n");
  inner.set("DEVICE_TOKEN_FILE", token);
  auto fits = load();
  ASSERT_TRUE(fits.has_value()) << fits.error().message();
  EXPECT_EQ(fits->deviceToken.size(), 64u * 1024 - 1);
  put(token, std::string(64 * 1024 + 1, 't'));
  auto over = load();
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().message(), "read DEVICE_TOKEN_FILE: read " + token + ": file is larger than 65536 bytes");
}

TEST_F(SettingsTest, RunModeHoldsTheInstallationLockSubmissionTakesNone) {
  env_.set("DEVICE_TOKEN", "tok");
  auto first = load();
  ASSERT_TRUE(first.has_value()) << first.error().message();
  ASSERT_TRUE(first->instanceLock && first->instanceLock->isOpen());

  const std::string idFile = (dir_ / "etc" / "install.id").string();
  auto second = load();
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().message(), "another agent is running with installation id file " + idFile);

  auto submission = load({"-submit-diagnostics"});
  ASSERT_TRUE(submission.has_value()) << submission.error().message();
  EXPECT_FALSE(submission->instanceLock);

  first = std::unexpected(Error::make("released"));  // the first agent ends
  auto third = load();
  ASSERT_TRUE(third.has_value()) << third.error().message();
}

}  // namespace
