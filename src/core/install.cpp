#include "core/install.h"

#include "base/log.h"
#include "base/text.h"
#include "http/proxy.h"
#include "platform/install_step.h"
#include "platform/platform.h"
#include "state/private_file.h"

namespace tavrin {

namespace {

Result<void> storeToken(const InstallOptions& o, const std::string& target) {
  if (o.tokenFile.empty()) {
    if (platform::pathExists(target)) {
      logInfo("install: keeping the device token", {attr("path", target)});
      return {};
    }
    return fail("no device token: install with TOKENFILE=<path of a file holding the token>");
  }
  // The settings' own limit: a token the agent would refuse to read is not stored.
  auto text = o.tokenFile == "-" ? platform::readStandardInput(kSettingFileLimit)
                                 : platform::readSmallFile(o.tokenFile, kSettingFileLimit);
  if (!text) return fail(Error::wrap("read token file: ", text.error()));
  const std::string_view token = trimSpace(*text);
  if (token.empty()) return fail("the device token in " + o.tokenFile + " is empty");
  if (auto r = writePrivate(target, token); !r) return fail(Error::wrap("store device token: ", r.error()));
  logInfo("install: stored the device token",
          {attr("path", target), attr("from", o.tokenFile == "-" ? "standard input" : o.tokenFile)});
  return {};
}

Result<void> storeDeviceId(const std::string& target) {
  if (platform::pathExists(target)) {
    logInfo("install: keeping the device id file", {attr("path", target)});
    return {};
  }
  // Empty: the device activates on its first start and its id lands here.
  if (auto r = writePrivate(target, ""); !r) return fail(Error::wrap("create device id file: ", r.error()));
  logInfo("install: created the empty device id file", {attr("path", target)});
  return {};
}

Result<void> storeProxy(const InstallOptions& o, const std::string& target) {
  if (!o.proxyURL.empty()) {
    if (auto r = writePrivate(target, o.proxyURL); !r) return fail(Error::wrap("store proxy URL: ", r.error()));
    // The address may hold a password: only where it went is logged.
    logInfo("install: stored the proxy URL", {attr("path", target)});
    return {};
  }
  if (o.keepProxyURL) {
    if (!platform::pathExists(target)) return fail("no proxy URL: install with PROXYURL=<url>");
    logInfo("install: keeping the proxy URL", {attr("path", target)});
    return {};
  }
  if (platform::pathExists(target)) {
    if (auto r = platform::removeFile(target); !r) return fail(Error::wrap("remove proxy URL: ", r.error()));
    logInfo("install: removed the proxy URL", {attr("path", target)});
  }
  return {};
}

// The data folder: where the agent's settings and identity live.
std::string dataFolder() { return platform::systemFolders().settings; }

Result<void> install(const InstallOptions& o) {
  const std::string dir = dataFolder();
  if (auto r = platform::makeDataFolderOwn(dir); !r) return fail(Error::wrap("data folder: ", r.error()));
  platform::useInstallLogOutput(true);
  logInfo("install: the data folder is the agent's own", {attr("path", dir)});
  if (auto r = storeInstallFiles(o, dir); !r) return r;
  return platform::configureService();
}

}  // namespace

Result<InstallOptions> parseInstallArgs(const std::vector<std::string>& args) {
  InstallOptions o;
  // args[0] is the step's own marker.
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto value = [&]() -> Result<std::string> {
      if (i + 1 >= args.size()) return fail("install: " + a + " needs a value");
      return args[++i];
    };
    if (a == "--token-file") {
      auto v = value();
      if (!v) return fail(v.error());
      o.tokenFile = *v;
    } else if (a == "--proxy-url") {
      auto v = value();
      if (!v) return fail(v.error());
      o.proxyURL = std::string(trimSpace(*v));
    } else if (a == "--keep-proxy-url") {
      o.keepProxyURL = true;
    } else if (a == "--wait-stopped") {
      o.waitStopped = true;
    } else {
      return fail("install: unknown argument " + a);
    }
  }
  return o;
}

Result<void> storeInstallFiles(const InstallOptions& o, const std::string& dir) {
  // The agent reads the file with the settings' parser and its limit at
  // every start: what it would refuse there fails the install instead.
  if (!o.proxyURL.empty()) {
    if (auto p = parseProxyURL(o.proxyURL); !p) return fail(p.error());
  }
  if (auto r = storeToken(o, platform::joinPath(dir, "device.token")); !r) return r;
  if (auto r = storeDeviceId(platform::joinPath(dir, "device.id")); !r) return r;
  return storeProxy(o, platform::joinPath(dir, "proxy.url"));
}

int runInstallStep(const std::vector<std::string>& args) {
  platform::useInstallLogOutput(false);
  auto options = parseInstallArgs(args);
  Result<void> r;
  if (!options) {
    r = fail(options.error());
  } else if (options->waitStopped) {
    // A removal: the data folder stays as it is; its log is written to only
    // when it is there.
    platform::useInstallLogOutput(platform::pathExists(dataFolder()));
    r = platform::waitServiceStopped();
  } else {
    r = install(*options);
  }
  if (!r) {
    logError("install failed", {attr("error", r.error())});
    return 1;
  }
  logInfo("install: done");
  return 0;
}

}  // namespace tavrin
