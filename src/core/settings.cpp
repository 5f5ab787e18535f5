#include "core/settings.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>

#include "base/log.h"
#include "base/secret_variables.h"
#include "base/text.h"
#include "base/time_util.h"
#include "base/uuid.h"
#include "base/version.h"
#include "core/flags.h"
#include "http/proxy.h"
#include "platform/platform.h"
#include "state/private_file.h"
#include "tunnel/relay.h"

namespace tavrin {

namespace {

using namespace std::chrono_literals;

constexpr Nanos kMinRefresh = 5s;

// What the flags give besides the members of Settings: the version request,
// and the files that hold a setting's value.
struct SettingSources {
  bool version = false;
  std::string deviceTokenFile;
  std::string oemVoucherFile;
  std::string proxyURLFile;
  std::string noProxyFile;
};

// The environment as the settings read it.
class Environment {
 public:
  explicit Environment(const EnvironmentLookup& lookup) : lookup_(lookup) {}

  std::string raw(const char* name) const {
    const char* v = lookup_(name);
    return v ? std::string(v) : std::string();
  }
  std::string trimmed(const char* name) const { return std::string(trimSpace(raw(name))); }
  // The variable's trimmed value, or `def` when that is empty: a flag's default.
  std::string value(const char* name, std::string def) const {
    std::string v = trimmed(name);
    return v.empty() ? def : v;
  }

 private:
  const EnvironmentLookup& lookup_;
};

// A decimal integer with an optional sign and at least one digit, nothing
// else (no spaces, no underscores, no fraction). Values too large for the
// caller's range saturate: they fail its range test all the same.
std::optional<int64_t> parseDecimal(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  constexpr int64_t kCap = int64_t{1} << 40;
  int64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    if (n < kCap) n = n * 10 + (c - '0');
  }
  return negative ? -n : n;
}

Result<std::string> readSettingFile(const std::string& path) {
  return platform::readSmallFile(path, kSettingFileLimit);
}

// A value that goes into a request header: a line break in it would start a
// header of its own, so no control character may stand in it.
bool hasControlCharacter(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

// The trimmed content of the file at `path` when one is named, else the
// variable's trimmed value.
Result<std::string> readOptionalSetting(const Environment& env, const char* name, const std::string& path) {
  if (!trimSpace(path).empty()) {
    auto content = readSettingFile(path);
    if (!content) return fail(Error::wrap("read " + std::string(name) + " file: ", content.error()));
    return std::string(trimSpace(*content));
  }
  return env.trimmed(name);
}

// Every flag, its default from the environment at this moment, written
// straight into `s` (whose members hold the built-in defaults) or `src`.
void defineFlags(FlagSet& fs, const Environment& env, Settings& s, SettingSources& src) {
  const DefaultPaths defaults = defaultPaths();
  fs.boolFlag("version", &src.version, false, "print Agent version and exit");
  fs.textFlag("device-token-file", &src.deviceTokenFile, env.value("DEVICE_TOKEN_FILE", ""),
              "read the device token from this file");
  fs.textFlag("device-id-file", &s.deviceIDFile, env.value("DEVICE_ID_FILE", ""),
              "read the device id from this file");
  fs.textFlag("installation-id-file", &s.installationIDFile,
              env.value("INSTALLATION_ID_FILE", defaults.installationIDFile), "stable local installation id file");
  fs.textFlag("oem-voucher-file", &src.oemVoucherFile, env.value("OEM_VOUCHER_FILE", ""),
              "optional factory-installed OEM voucher file");
  fs.textFlag("device-id", &s.deviceID, env.value("DEVICE_ID", ""), "device id assigned by the control plane");
  fs.textFlag("control-api-url", &s.apiURL, env.value("CONTROL_API_URL", s.apiURL), "control-plane base URL");
  fs.textFlag("frpc-path", &s.frpcPath, env.value("FRPC_PATH", s.frpcPath), "path to the frpc executable");
  fs.textFlag("config-path", &s.configPath, env.value("FRPC_CONFIG_PATH", defaults.configPath),
              "path used for generated frpc configuration");
  fs.textFlag("status-path", &s.statusPath, env.value("STATUS_PATH", defaults.statusPath),
              "path used for non-sensitive local status");
  fs.textFlag("diagnostic-path", &s.diagnosticPath, env.value("DIAGNOSTIC_PATH", ""),
              "path used for the latest structured diagnostic");
  fs.boolFlag("submit-diagnostics", &s.submitDiagnostics, false, "submit the latest structured diagnostic and exit");
  fs.textFlag("proxy-url-file", &src.proxyURLFile, env.value("PROXY_URL_FILE", ""),
              "read the optional outbound proxy URL from this file");
  fs.textFlag("no-proxy-file", &src.noProxyFile, env.value("NO_PROXY_FILE", ""),
              "read the optional proxy bypass list from this file");
}

// The device token, from the environment or else from its file. Checked
// before any other file is read: a device without a token reads nothing else.
Result<std::string> readToken(const Environment& env, const SettingSources& src) {
  std::string token = env.trimmed(kDeviceTokenVariable);
  if (token.empty() && !src.deviceTokenFile.empty()) {
    auto content = readSettingFile(src.deviceTokenFile);
    if (!content) return fail(Error::wrap("read DEVICE_TOKEN_FILE: ", content.error()));
    token = std::string(trimSpace(*content));
  }
  if (token.empty()) return fail("DEVICE_TOKEN or --device-token-file is required");
  if (hasControlCharacter(token)) return fail("DEVICE_TOKEN or --device-token-file holds a control character");
  return token;
}

// The device id, from its flag or else from its file; a missing file is no
// error in submission mode.
Result<void> readDeviceID(Settings& s) {
  s.deviceID = std::string(trimSpace(s.deviceID));
  if (s.deviceID.empty() && !s.deviceIDFile.empty()) {
    auto content = readSettingFile(s.deviceIDFile);
    if (content) {
      s.deviceID = std::string(trimSpace(*content));
    } else if (!(s.submitDiagnostics && content.error().notExist())) {
      return fail(Error::wrap("read DEVICE_ID_FILE: ", content.error()));
    }
  }
  if (!s.deviceID.empty() && !matchesUUIDPattern(s.deviceID)) {
    return fail("DEVICE_ID or --device-id must be a valid UUID");
  }
  return {};
}

// The OEM voucher; a missing voucher file is no error in either mode.
Result<std::string> readVoucher(const std::string& path) {
  if (trimSpace(path).empty()) return std::string();
  auto content = readSettingFile(path);
  if (content) return std::string(trimSpace(*content));
  if (content.error().notExist()) return std::string();
  return fail(Error::wrap("read OEM voucher file: ", content.error()));
}

// The refresh period and the relay limit, each kept at its default when its
// variable is empty.
Result<void> readPeriodAndLimit(const Environment& env, Settings& s) {
  if (std::string raw = env.raw("CONFIG_REFRESH_SECONDS"); !raw.empty()) {
    auto d = parseDuration(raw + "s");
    if (!d || *d < kMinRefresh) return fail("CONFIG_REFRESH_SECONDS must be at least 5");
    s.refresh = *d;
  }
  if (std::string raw = env.trimmed("MAX_ACTIVE_RELAYS"); !raw.empty()) {
    auto n = parseDecimal(raw);
    if (!n || *n < 0 || *n > static_cast<int64_t>(kMaxRelays)) {
      return fail("MAX_ACTIVE_RELAYS must be between 0 and " + std::to_string(kMaxRelays));
    }
    s.maxActiveRelays = static_cast<int>(*n);
  }
  return {};
}

// The proxy URL, checked, then the bypass list as it stands.
Result<void> readProxy(const Environment& env, const SettingSources& src, Settings& s) {
  auto proxyText = readOptionalSetting(env, kProxyURLVariable, src.proxyURLFile);
  if (!proxyText) return fail(proxyText.error());
  auto proxyURL = parseProxyURL(*proxyText);
  if (!proxyURL) return fail(proxyURL.error());
  auto noProxy = readOptionalSetting(env, "NO_PROXY", src.noProxyFile);
  if (!noProxy) return fail(noProxy.error());
  s.proxyURL = std::move(*proxyURL);
  s.noProxy = std::move(*noProxy);
  return {};
}

}  // namespace

DefaultPaths defaultPaths() {
  const platform::SystemFolders folders = platform::systemFolders();
  return {
      .installationIDFile = platform::joinPath(folders.settings, "install.id"),
      .configPath = platform::joinPath(folders.tunnelClients, "frpc.toml"),
      .statusPath = platform::joinPath(folders.state, "status.json"),
  };
}

const Error& errVersionPrinted() {
  static const Error e = Error::make("version printed");
  return e;
}

Result<Settings> loadArgs(const std::vector<std::string>& args, const EnvironmentLookup& environment,
                          const VersionWriter& versionOut, const ClaimStep& claim) {
  const Environment env(environment);
  Settings s;
  SettingSources src;
  FlagSet fs("tavrin-agent");
  defineFlags(fs, env, s, src);

  std::string parserOut;
  auto parsed = fs.parse(args, parserOut);
  if (!parserOut.empty()) writeLogText(parserOut);
  if (!parsed) return fail(parsed.error());

  // Version mode needs nothing else: no token, no file, no other setting.
  if (src.version) {
    std::string text = std::string(agentVersion) + "\n";
    if (auto w = versionOut(text); !w) return fail(w.error());
    return fail(errVersionPrinted());
  }

  auto token = readToken(env, src);
  if (!token) return fail(token.error());
  s.deviceToken = std::move(*token);
  if (auto r = readDeviceID(s); !r) return fail(r.error());
  if (claim && !s.submitDiagnostics) {
    if (auto r = claim(s); !r) return fail(r.error());
  }
  auto voucher = readVoucher(src.oemVoucherFile);
  if (!voucher) return fail(voucher.error());
  s.oemVoucher = std::move(*voucher);
  if (auto r = readPeriodAndLimit(env, s); !r) return fail(r.error());
  if (auto r = readProxy(env, src, s); !r) return fail(r.error());

  s.diagnosticPath = std::string(trimSpace(s.diagnosticPath));
  if (s.diagnosticPath.empty()) {
    s.diagnosticPath = platform::joinPath(platform::dirName(s.configPath), "diagnostic.json");
  }
  while (!s.apiURL.empty() && s.apiURL.back() == '/') s.apiURL.pop_back();
  return s;
}

}  // namespace tavrin
