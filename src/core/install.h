// The install step: what an installer (the MSI, the install scripts) runs as
// an administrator or SYSTEM once the service is registered and before it
// starts: `<program> --tavrin-internal-install [--token-file PATH|-]
// [--proxy-url URL | --keep-proxy-url]`, or before a removal `<program>
// --tavrin-internal-install --wait-stopped`. It makes the data folder the
// agent's own, stores the device token and the proxy address there as
// private files, creates the empty device-id file a fresh device activates
// into, and has the system set the service options an installer cannot
// (platform/install_step.h).
//
// Everything it does, and any error, goes to standard error and to the
// agent's log file, so that a failed quiet install can be explained; a
// failure exits non-zero, which rolls the installation back.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace tavrin {

struct InstallOptions {
  std::string tokenFile;  // "-": standard input
  std::string proxyURL;   // trimmed; empty: none given
  bool keepProxyURL = false;
  bool waitStopped = false;  // removal: only wait for the service to stop
};

// The step's arguments; args[0] is its own marker. Errors: "install: --x
// needs a value", "install: unknown argument --x".
Result<InstallOptions> parseInstallArgs(const std::vector<std::string>& args);

// Stores the device token, the empty device-id file and the proxy URL (or
// removes it) in `dir`, as the options say. A proxy URL that the settings
// would refuse at start is refused here, before anything is written, with
// the settings' own error.
Result<void> storeInstallFiles(const InstallOptions& o, const std::string& dir);

// The whole step; its exit status.
int runInstallStep(const std::vector<std::string>& args);

}  // namespace tavrin
