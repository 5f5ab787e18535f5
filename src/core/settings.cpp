#include "core/settings.h"

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>

#include "base/text.h"
#include "base/time_util.h"
#include "base/uuid.h"
#include "base/log.h"
#include "base/version.h"
#include "core/flags.h"
#include "http/proxy.h"
#include "platform/platform.h"
#include "state/installation_id.h"
#include "state/private_file.h"
#include "tunnel/relay.h"

namespace tavrin {

namespace {

using namespace std::chrono_literals;

constexpr const char* kDefaultControlAPIURL = "https://api.tavrin.net";
constexpr Nanos kDefaultRefresh = 30s;
constexpr Nanos kMinRefresh = 5s;

std::string envRaw(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

std::string envTrimmed(const char* name) { return std::string(trimSpace(envRaw(name))); }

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

// The variable's trimmed value, or `def` when that is empty: a flag's default.
std::string envOr(const char* name, std::string def) {
  std::string v = envTrimmed(name);
  return v.empty() ? def : v;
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
Result<std::string> readOptionalSetting(const char* name, const std::string& path) {
  if (!trimSpace(path).empty()) {
    auto content = readSettingFile(path);
    if (!content) return fail(Error::wrap("read " + std::string(name) + " file: ", content.error()));
    return std::string(trimSpace(*content));
  }
  return envTrimmed(name);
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

Result<Settings> loadArgs(const std::vector<std::string>& args, const VersionWriter& versionOut) {
  FlagSet fs("tavrin-agent");

  bool version = false;
  bool submitDiagnostics = false;
  std::string deviceTokenFile, deviceIDFile, installationIDFile, oemVoucherFile, deviceID;
  std::string controlAPIURL, frpcPath, configPath, statusPath, diagnosticPath;
  std::string proxyURLFile, noProxyFile;

  const DefaultPaths defaults = defaultPaths();
  fs.boolFlag("version", &version, false, "print Agent version and exit");
  fs.textFlag("device-token-file", &deviceTokenFile, envOr("DEVICE_TOKEN_FILE", ""),
              "read the device token from this file");
  fs.textFlag("device-id-file", &deviceIDFile, envOr("DEVICE_ID_FILE", ""), "read the device id from this file");
  fs.textFlag("installation-id-file", &installationIDFile,
              envOr("INSTALLATION_ID_FILE", defaults.installationIDFile), "stable local installation id file");
  fs.textFlag("oem-voucher-file", &oemVoucherFile, envOr("OEM_VOUCHER_FILE", ""),
              "optional factory-installed OEM voucher file");
  fs.textFlag("device-id", &deviceID, envOr("DEVICE_ID", ""), "device id assigned by the control plane");
  fs.textFlag("control-api-url", &controlAPIURL, envOr("CONTROL_API_URL", kDefaultControlAPIURL),
              "control-plane base URL");
  fs.textFlag("frpc-path", &frpcPath, envOr("FRPC_PATH", "frpc"), "path to the frpc executable");
  fs.textFlag("config-path", &configPath, envOr("FRPC_CONFIG_PATH", defaults.configPath),
              "path used for generated frpc configuration");
  fs.textFlag("status-path", &statusPath, envOr("STATUS_PATH", defaults.statusPath),
              "path used for non-sensitive local status");
  fs.textFlag("diagnostic-path", &diagnosticPath, envOr("DIAGNOSTIC_PATH", ""),
              "path used for the latest structured diagnostic");
  fs.boolFlag("submit-diagnostics", &submitDiagnostics, false, "submit the latest structured diagnostic and exit");
  fs.textFlag("proxy-url-file", &proxyURLFile, envOr("PROXY_URL_FILE", ""),
              "read the optional outbound proxy URL from this file");
  fs.textFlag("no-proxy-file", &noProxyFile, envOr("NO_PROXY_FILE", ""),
              "read the optional proxy bypass list from this file");

  std::string parserOut;
  auto parsed = fs.parse(args, parserOut);
  if (!parserOut.empty()) writeLogText(parserOut);
  if (!parsed) return fail(parsed.error());

  // Version mode needs nothing else: no token, no file, no other setting.
  if (version) {
    std::string text = std::string(agentVersion) + "\n";
    if (auto w = versionOut(text); !w) return fail(w.error());
    return fail(errVersionPrinted());
  }

  std::string token = envTrimmed("DEVICE_TOKEN");
  if (token.empty() && !deviceTokenFile.empty()) {
    auto content = readSettingFile(deviceTokenFile);
    if (!content) return fail(Error::wrap("read DEVICE_TOKEN_FILE: ", content.error()));
    token = std::string(trimSpace(*content));
  }
  // Checked before any other file is read: a device without a token reads nothing else.
  if (token.empty()) return fail("DEVICE_TOKEN or --device-token-file is required");
  if (hasControlCharacter(token)) return fail("DEVICE_TOKEN or --device-token-file holds a control character");

  // One agent per set of files: the lock comes before any other state is
  // read or written, and holds for the agent's life. Submission runs beside
  // a running agent and takes none.
  std::shared_ptr<platform::FileHandle> instanceLock;
  if (!submitDiagnostics) {
    auto lock = lockInstallation(installationIDFile);
    if (!lock) return fail(lock.error());
    instanceLock = std::make_shared<platform::FileHandle>(std::move(*lock));
  }

  std::string id(trimSpace(deviceID));
  if (id.empty() && !deviceIDFile.empty()) {
    auto content = readSettingFile(deviceIDFile);
    if (content) {
      id = std::string(trimSpace(*content));
    } else if (!(submitDiagnostics && content.error().notExist())) {
      return fail(Error::wrap("read DEVICE_ID_FILE: ", content.error()));
    }
  }
  if (!id.empty() && !matchesUUIDPattern(id)) return fail("DEVICE_ID or --device-id must be a valid UUID");

  // Submission mode neither reads nor creates the installation id file.
  std::string installationID;
  if (!submitDiagnostics) {
    auto loaded = loadOrCreateInstallationID(installationIDFile);
    if (!loaded) return fail(Error::wrap("load installation id: ", loaded.error()));
    installationID = std::move(*loaded);
  }

  std::string voucher;
  if (!trimSpace(oemVoucherFile).empty()) {
    auto content = readSettingFile(oemVoucherFile);
    if (content) {
      voucher = std::string(trimSpace(*content));
    } else if (!content.error().notExist()) {
      return fail(Error::wrap("read OEM voucher file: ", content.error()));
    }
  }

  Nanos refresh = kDefaultRefresh;
  if (std::string raw = envRaw("CONFIG_REFRESH_SECONDS"); !raw.empty()) {
    auto d = parseDuration(raw + "s");
    if (!d || *d < kMinRefresh) return fail("CONFIG_REFRESH_SECONDS must be at least 5");
    refresh = *d;
  }

  int maxActiveRelays = 0;
  if (std::string raw = envTrimmed("MAX_ACTIVE_RELAYS"); !raw.empty()) {
    auto n = parseDecimal(raw);
    if (!n || *n < 0 || *n > static_cast<int64_t>(kMaxRelays)) {
      return fail("MAX_ACTIVE_RELAYS must be between 0 and " + std::to_string(kMaxRelays));
    }
    maxActiveRelays = static_cast<int>(*n);
  }

  auto proxyText = readOptionalSetting("PROXY_URL", proxyURLFile);
  if (!proxyText) return fail(proxyText.error());
  auto proxyURL = parseProxyURL(*proxyText);
  if (!proxyURL) return fail(proxyURL.error());

  auto noProxy = readOptionalSetting("NO_PROXY", noProxyFile);
  if (!noProxy) return fail(noProxy.error());

  std::string diagPath(trimSpace(diagnosticPath));
  if (diagPath.empty()) diagPath = platform::joinPath(platform::dirName(configPath), "diagnostic.json");

  std::string apiURL = controlAPIURL;
  while (!apiURL.empty() && apiURL.back() == '/') apiURL.pop_back();

  Settings out;
  out.apiURL = std::move(apiURL);
  out.deviceToken = std::move(token);
  out.deviceID = std::move(id);
  out.deviceIDFile = deviceIDFile;
  out.installationID = std::move(installationID);
  out.installationIDFile = installationIDFile;
  out.oemVoucher = std::move(voucher);
  out.frpcPath = frpcPath;
  out.configPath = configPath;
  out.statusPath = statusPath;
  out.diagnosticPath = std::move(diagPath);
  out.submitDiagnostics = submitDiagnostics;
  out.refresh = refresh;
  out.maxActiveRelays = maxActiveRelays;
  out.proxyURL = std::move(*proxyURL);
  out.noProxy = std::move(*noProxy);
  out.instanceLock = std::move(instanceLock);
  return out;
}

}  // namespace tavrin
