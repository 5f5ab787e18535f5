// The settings: flags, environment variables and small setting files,
// checked in a fixed order.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time_util.h"
#include "http/proxy.h"
#include "platform/platform.h"

namespace tavrin {

// Everything the agent was told at start. Nothing here changes afterwards;
// the device id assigned by an activation lives in the ControlPlane.
struct Settings {
  std::string apiURL;  // without trailing slashes
  std::string deviceToken;
  std::string deviceID;  // may be empty: the device activates
  std::string deviceIDFile;
  std::string installationID;  // empty in submission mode
  std::string installationIDFile;
  std::string oemVoucher;
  std::string frpcPath;
  std::string configPath;
  std::string statusPath;
  std::string diagnosticPath;
  bool submitDiagnostics = false;
  Nanos refresh = std::chrono::seconds(30);
  int maxActiveRelays = 0;
  std::optional<ParsedURL> proxyURL;
  std::string noProxy;
  // Held for the agent's life in run mode: the lock that keeps a second
  // agent off the same files (none in submission mode).
  std::shared_ptr<platform::FileHandle> instanceLock;
};

// Built-in locations of the agent's own files, used when no setting names
// them: fixed names in the system's folders (platform::systemFolders).
struct DefaultPaths {
  std::string installationIDFile;
  std::string configPath;  // the tunnel clients' configuration
  std::string statusPath;
};
DefaultPaths defaultPaths();

// "version printed": returned after -version printed the version.
const Error& errVersionPrinted();

// Writes the version text.
using VersionWriter = std::function<Result<void>(std::string_view)>;

// Reads the settings from the arguments (without the program name) and the
// environment; loads or creates the installation id in run mode. Parser
// messages and usage go to the log output.
Result<Settings> loadArgs(const std::vector<std::string>& args, const VersionWriter& versionOut);

}  // namespace tavrin
