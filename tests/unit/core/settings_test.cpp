// The settings' table of accepted and rejected values, over an environment
// of the test's own: what each variable and flag accepts, what it refuses
// with which message, and which check comes first.
#include "core/settings.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/version.h"
#include "core/settings_support.h"

using namespace tavrin;
using namespace tavrin::testing_support;
using namespace std::chrono_literals;

namespace {

constexpr const char* kValidID = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr const char* kUpperID = "0F8FAD5B-D9CB-469F-A165-70867728950E";

struct SettingsCase {
  const char* name;
  TestEnvironment env;
  std::vector<std::string> args;
  std::string error;                            // empty: accepted
  std::function<void(const Settings&)> expect;  // for an accepted row
};

void PrintTo(const SettingsCase& c, std::ostream* os) { *os << c.name; }

// A row whose environment holds a token and `name`=`value`.
SettingsCase withVariable(const char* row, const std::string& name, const std::string& value, std::string error,
                          std::function<void(const Settings&)> expect = {}) {
  TestEnvironment env{{"DEVICE_TOKEN", "tok"}};
  env.set(name, value);
  return {row, env, {}, std::move(error), std::move(expect)};
}

std::function<void(const Settings&)> refreshIs(Nanos want) {
  return [want](const Settings& s) { EXPECT_EQ(s.refresh, want); };
}

std::function<void(const Settings&)> relayLimitIs(int want) {
  return [want](const Settings& s) { EXPECT_EQ(s.maxActiveRelays, want); };
}

std::function<void(const Settings&)> deviceIDIs(std::string want) {
  return [want](const Settings& s) { EXPECT_EQ(s.deviceID, want); };
}

const std::string kRefreshError = "CONFIG_REFRESH_SECONDS must be at least 5";
const std::string kRelayError = "MAX_ACTIVE_RELAYS must be between 0 and 8";
const std::string kTokenRequired = "DEVICE_TOKEN or --device-token-file is required";
const std::string kInvalidID = "DEVICE_ID or --device-id must be a valid UUID";

std::vector<SettingsCase> cases() {
  return {
      // Defaults.
      {"NothingButATokenGivesTheDefaults",
       {{"DEVICE_TOKEN", "tok"}},
       {},
       "",
       [](const Settings& s) {
         EXPECT_EQ(s.apiURL, "https://api.tavrin.net");
         EXPECT_EQ(s.frpcPath, "frpc");
         EXPECT_EQ(s.refresh, 30s);
         EXPECT_EQ(s.maxActiveRelays, 0);
         EXPECT_FALSE(s.proxyURL.has_value());
         EXPECT_EQ(s.noProxy, "");
         EXPECT_EQ(s.deviceID, "");
         EXPECT_FALSE(s.submitDiagnostics);
         EXPECT_EQ(s.installationID, "");
         EXPECT_EQ(s.installationIDFile, defaultPaths().installationIDFile);
         EXPECT_EQ(s.configPath, defaultPaths().configPath);
         EXPECT_EQ(s.statusPath, defaultPaths().statusPath);
       }},
      // Device token.
      {"NoTokenIsRefused", {}, {}, kTokenRequired, {}},
      {"ABlankTokenIsRefused", {{"DEVICE_TOKEN", " \t "}}, {}, kTokenRequired, {}},
      {"TheTokenIsTrimmed",
       {{"DEVICE_TOKEN", "  tok-1 \n"}},
       {},
       "",
       [](const Settings& s) { EXPECT_EQ(s.deviceToken, "tok-1"); }},
      {"AControlCharacterInTheTokenIsRefused",
       {{"DEVICE_TOKEN", "tok\x01"}},
       {},
       "DEVICE_TOKEN or --device-token-file holds a control character",
       {}},
      // Device id.
      withVariable("AnUpperCaseDeviceIDIsTrimmedAndKeepsItsCase", "DEVICE_ID", "  " + std::string(kUpperID) + "\n", "",
                   deviceIDIs(kUpperID)),
      withVariable("ADeviceIDThatIsNoUUIDIsRefused", "DEVICE_ID", "garbage", kInvalidID),
      {"ADeviceIDInBracesIsRefused",
       {{"DEVICE_TOKEN", "tok"}},
       {"-device-id", "{" + std::string(kValidID) + "}"},
       kInvalidID,
       {}},
      {"ADeviceIDOfVersionZeroIsRefused",
       {{"DEVICE_TOKEN", "tok"}},
       {"-device-id", "0f8fad5b-d9cb-069f-a165-70867728950e"},
       kInvalidID,
       {}},
      {"AnEmptyDeviceIDFlagWinsOverTheVariable",
       {{"DEVICE_TOKEN", "tok"}, {"DEVICE_ID", kValidID}},
       {"--device-id="},
       "",
       deviceIDIs("")},
      // Refresh period: "s" is appended, so a plain number counts seconds.
      withVariable("RefreshOfThirty", "CONFIG_REFRESH_SECONDS", "30", "", refreshIs(30s)),
      withVariable("RefreshOfFive", "CONFIG_REFRESH_SECONDS", "5", "", refreshIs(5s)),
      withVariable("RefreshWithAFraction", "CONFIG_REFRESH_SECONDS", "7.5", "", refreshIs(7500ms)),
      withVariable("RefreshWithMinutesFirst", "CONFIG_REFRESH_SECONDS", "1m30", "", refreshIs(90s)),
      withVariable("AnEmptyRefreshKeepsTheDefault", "CONFIG_REFRESH_SECONDS", "", "", refreshIs(30s)),
      withVariable("RefreshBelowFive", "CONFIG_REFRESH_SECONDS", "4.9", kRefreshError),
      withVariable("RefreshOfZero", "CONFIG_REFRESH_SECONDS", "0", kRefreshError),
      withVariable("ANegativeRefresh", "CONFIG_REFRESH_SECONDS", "-10", kRefreshError),
      withVariable("RefreshWithItsOwnUnit", "CONFIG_REFRESH_SECONDS", "10s", kRefreshError),
      withVariable("RefreshThatIsNoNumber", "CONFIG_REFRESH_SECONDS", "abc", kRefreshError),
      withVariable("RefreshWithALeadingSpace", "CONFIG_REFRESH_SECONDS", " 30", kRefreshError),
      // Relay limit.
      withVariable("RelayLimitWithSpacesAround", "MAX_ACTIVE_RELAYS", " 3 ", "", relayLimitIs(3)),
      withVariable("RelayLimitOfZero", "MAX_ACTIVE_RELAYS", "0", "", relayLimitIs(0)),
      withVariable("RelayLimitOfPlusEight", "MAX_ACTIVE_RELAYS", "+8", "", relayLimitIs(8)),
      withVariable("ANegativeRelayLimit", "MAX_ACTIVE_RELAYS", "-1", kRelayError),
      withVariable("RelayLimitAboveEight", "MAX_ACTIVE_RELAYS", "9", kRelayError),
      withVariable("AFractionalRelayLimit", "MAX_ACTIVE_RELAYS", "2.5", kRelayError),
      // Proxy URL and bypass list.
      withVariable("AnHTTPProxy", "PROXY_URL", " http://proxy.example:3128 ", "",
                   [](const Settings& s) {
                     ASSERT_TRUE(s.proxyURL.has_value());
                     EXPECT_EQ(s.proxyURL->kind, ProxyKind::http);
                     EXPECT_EQ(s.proxyURL->hostPort, "proxy.example:3128");
                   }),
      withVariable("AProxyOfAnotherScheme", "PROXY_URL", "ftp://proxy.example",
                   "proxy URL must use http, https, or socks5"),
      withVariable("AProxyURLWithALineBreak", "PROXY_URL", "http://pro\nxy:3128", "proxy URL is invalid"),
      withVariable("TheBypassListIsTrimmed", "NO_PROXY", " a.example, .b.example ", "",
                   [](const Settings& s) { EXPECT_EQ(s.noProxy, "a.example, .b.example"); }),
      // Paths and the base URL.
      {"EveryTrailingSlashOfTheBaseURLGoes",
       {{"DEVICE_TOKEN", "tok"}},
       {"-control-api-url", "https://cp.example///"},
       "",
       [](const Settings& s) { EXPECT_EQ(s.apiURL, "https://cp.example"); }},
      {"AFlagWinsOverItsVariable",
       {{"DEVICE_TOKEN", "tok"}, {"FRPC_PATH", "/from/env"}, {"STATUS_PATH", " /env/status.json "}},
       {"-frpc-path", "/from/flag"},
       "",
       [](const Settings& s) {
         EXPECT_EQ(s.frpcPath, "/from/flag");
         EXPECT_EQ(s.statusPath, "/env/status.json");
       }},
      {"TheDiagnosticPathIsTrimmed",
       {{"DEVICE_TOKEN", "tok"}},
       {"-diagnostic-path", "  d.json "},
       "",
       [](const Settings& s) { EXPECT_EQ(s.diagnosticPath, "d.json"); }},
      {"SubmissionModeMakesNoClaim",
       {{"DEVICE_TOKEN", "tok"}},
       {"-submit-diagnostics"},
       "",
       [](const Settings& s) {
         EXPECT_TRUE(s.submitDiagnostics);
         EXPECT_EQ(s.installationID, "");
       }},
      // The parser's own errors come first.
      {"AnUndefinedFlag", {}, {"-bogus"}, "flag provided but not defined: -bogus", {}},
      // The order of the checks: the first failing one decides.
      {"NoTokenComesBeforeABadRelayLimit", {{"MAX_ACTIVE_RELAYS", "many"}}, {}, kTokenRequired, {}},
      {"ABadDeviceIDComesBeforeABadRefresh",
       {{"DEVICE_TOKEN", "tok"}, {"DEVICE_ID", "garbage"}, {"CONFIG_REFRESH_SECONDS", "1"}},
       {},
       kInvalidID,
       {}},
      {"ABadRefreshComesBeforeABadRelayLimit",
       {{"DEVICE_TOKEN", "tok"}, {"CONFIG_REFRESH_SECONDS", "1"}, {"MAX_ACTIVE_RELAYS", "9"}},
       {},
       kRefreshError,
       {}},
      {"ABadRelayLimitComesBeforeABadProxy",
       {{"DEVICE_TOKEN", "tok"}, {"MAX_ACTIVE_RELAYS", "9"}, {"PROXY_URL", "ftp://p"}},
       {},
       kRelayError,
       {}},
  };
}

// What the loader logs while a row loads.
std::string logged;
void keepLog(std::string_view text) { logged += text; }

class SettingsTable : public testing::TestWithParam<SettingsCase> {};

TEST_P(SettingsTable, AcceptsOrRefusesWithItsMessage) {
  const SettingsCase& c = GetParam();
  logged.clear();
  setLogWriter(keepLog);
  auto s = loadSettings(c.env, c.args);
  setLogWriter(nullptr);
  // Only the parser writes, its message and the usage.
  if (c.error.starts_with("flag ")) {
    EXPECT_TRUE(logged.starts_with(c.error + "\nUsage of tavrin-agent:\n")) << logged;
  } else {
    EXPECT_EQ(logged, "");
  }
  if (c.error.empty()) {
    ASSERT_TRUE(s.has_value()) << s.error().message();
    ASSERT_TRUE(c.expect) << "an accepted row says what it expects";
    c.expect(*s);
  } else {
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().message(), c.error);
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, SettingsTable, testing::ValuesIn(cases()),
                         [](const testing::TestParamInfo<SettingsCase>& info) { return info.param.name; });

// Version mode needs nothing else: whatever else is wrong, the version is
// written and the loader returns errVersionPrinted.
TEST(SettingsVersion, IsPrintedWhateverElseIsWrong) {
  const TestEnvironment env{{"MAX_ACTIVE_RELAYS", "many"}, {"CONFIG_REFRESH_SECONDS", "1"}, {"PROXY_URL", "ftp://x"}};
  std::string written;
  auto s = loadArgs({"-version"}, env.lookup(), [&](std::string_view text) -> Result<void> {
    written += text;
    return {};
  });
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(s.error().is(errVersionPrinted())) << s.error().message();
  EXPECT_EQ(written, std::string(agentVersion) + "\n");
}

}  // namespace
