// Run mode's start: one agent per set of files, and the installation id it
// enrols with.
#pragma once

#include "base/error.h"
#include "core/settings.h"
#include "platform/platform.h"

namespace tavrin {

// Takes the lock that keeps a second agent off the files of `settings`, then
// loads or creates the installation id into `settings.installationID`. Made
// in run mode only, while the settings are checked (loadArgs's ClaimStep);
// the claim holds for as long as the returned handle lives. Diagnostic
// submission runs beside a running agent and makes none.
Result<platform::FileHandle> claimInstance(Settings& settings);

// The claim as the settings loader makes it: the lock taken is kept in `held`.
ClaimStep claimInto(platform::FileHandle& held);

}  // namespace tavrin
