#include "state/installation_id.h"

#include "base/text.h"
#include "base/uuid.h"
#include "platform/platform.h"
#include "state/private_file.h"

namespace tavrin {

Result<std::string> loadOrCreateInstallationID(const std::string& path) {
  auto content = platform::readFile(path);
  if (content) {
    const std::string_view id = trimSpace(*content);
    if (matchesUUIDPattern(id)) return std::string(id);
    // Anything else (empty, another UUID form, more than one line) is
    // replaced silently.
  } else if (!content.error().notExist()) {
    return fail(content.error());
  }

  auto id = platform::newUUIDv4();
  if (!id) return fail(id.error());
  if (auto r = writePrivate(path, *id + "\n"); !r) return fail(r.error());
  return *id;
}

}  // namespace tavrin
