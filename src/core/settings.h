// The settings: flags, environment variables and small setting files,
// checked in a fixed order.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time_util.h"
#include "http/proxy.h"
#include "http/proxy_route.h"
#include "platform/platform.h"

namespace tavrin {

// Everything the agent was told at start. Nothing here changes afterwards;
// the device id assigned by an activation lives in the ControlPlane. A
// member's initial value is its built-in default; the flags write straight
// into the members.
struct Settings {
  std::string apiURL = "https://api.tavrin.net";  // without trailing slashes
  std::string deviceToken;
  std::string deviceID;  // may be empty: the device activates
  std::string deviceIDFile;
  // Filled by claimInstance (core/instance.h) in run mode; empty in submission mode.
  std::string installationID;
  std::string installationIDFile;
  std::string oemVoucher;
  std::string frpcPath = "frpc";
  std::string configPath;
  std::string statusPath;
  std::string diagnosticPath;
  bool submitDiagnostics = false;
  Nanos refresh = std::chrono::seconds(30);
  int maxActiveRelays = 0;
  std::optional<ParsedURL> proxyURL;
  std::string noProxy;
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

// Run mode's claim on the agent's files (claimInto, core/instance.h), made
// by the caller while the settings are checked: at the installation id's
// place in their order, after the device id and before the voucher. So an
// error of the claim wins over those of later settings, and an installation
// id file it created stays when a later setting is rejected.
using ClaimStep = std::function<Result<void>(Settings&)>;

// Reads the settings from the arguments (without the program name) and the
// environment that `environment` looks up, and checks them in their fixed
// order. It reads the setting files that the settings name, and nothing
// else: no lock, no file created. In run mode it calls `claim` (if given) at
// its place; submission mode makes no claim.
// Parser messages and usage go to the log output.
Result<Settings> loadArgs(const std::vector<std::string>& args, const EnvironmentLookup& environment,
                          const VersionWriter& versionOut, const ClaimStep& claim = {});

}  // namespace tavrin
