#include "core/instance.h"

#include <utility>

#include "state/installation_id.h"

namespace tavrin {

Result<platform::FileHandle> claimInstance(Settings& settings) {
  // The lock comes before the id is read or written.
  auto lock = lockInstallation(settings.installationIDFile);
  if (!lock) return fail(lock.error());
  auto loaded = loadOrCreateInstallationID(settings.installationIDFile);
  if (!loaded) return fail(Error::wrap("load installation id: ", loaded.error()));
  settings.installationID = std::move(*loaded);
  return std::move(*lock);
}

ClaimStep claimInto(platform::FileHandle& held) {
  return [&held](Settings& settings) -> Result<void> {
    auto claimed = claimInstance(settings);
    if (!claimed) return fail(claimed.error());
    held = std::move(*claimed);
    return {};
  };
}

}  // namespace tavrin
