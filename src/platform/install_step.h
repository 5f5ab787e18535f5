// What the install step (core/install.h) asks of the operating system: its
// log output, the data folder made the agent's own, the token from standard
// input, and the service manager's part. Windows has an install step; on
// every other system isInstallStep is false and the other calls fail with
// "the install step is not supported on this system".
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "base/error.h"

namespace tavrin::platform {

// True when the arguments (without the program name) start the install
// step: `--tavrin-internal-install` first, on Windows.
bool isInstallStep(const std::vector<std::string>& args);

// The install step's log lines go to standard error, each as it comes, and
// with `alsoToLogFile` to the agent's log file in its data folder too, where
// an administrator looks after a failed quiet install.
void useInstallLogOutput(bool alsoToLogFile);

// Makes `dir`, the data folder, the agent's own (on Windows: owner and
// private access list, see win::secureDataDir).
Result<void> makeDataFolderOwn(const std::string& dir);

// Standard input to its end, at most `limit` bytes: the token from a
// script. Errors: "read standard input: there is none", "read standard
// input: more than N bytes", "read standard input: <system message>".
Result<std::string> readStandardInput(size_t limit);

// Sets the service options that an installer (an MSI) cannot express: the
// program path quoted, the virtual account and its SID type, bounded
// recovery, the preshutdown time and the description. Logs what it changed.
Result<void> configureService();

// Before a removal deletes the service: asks it to stop if it still runs and
// waits until it has (at most 60 s). No service is no error.
Result<void> waitServiceStopped();

}  // namespace tavrin::platform
