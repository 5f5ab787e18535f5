// POSIX systems have no install step: their packages set the service up.
#include "platform/install_step.h"

namespace tavrin::platform {

namespace {

Error notSupported() { return Error::make("the install step is not supported on this system"); }

}  // namespace

bool isInstallStep(const std::vector<std::string>&) { return false; }

void useInstallLogOutput(bool) {}

Result<void> makeDataFolderOwn(const std::string&) { return fail(notSupported()); }

Result<std::string> readStandardInput(size_t) { return fail(notSupported()); }

Result<void> configureService() { return fail(notSupported()); }

Result<void> waitServiceStopped() { return fail(notSupported()); }

}  // namespace tavrin::platform
