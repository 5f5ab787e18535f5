#include "state/installation_id.h"

#include "base/text.h"
#include "base/uuid.h"
#include "state/private_file.h"

namespace tavrin {

namespace {

// The file's id, or an empty text when the content is no valid id.
Result<std::string> readInstallationID(const std::string& path) {
  auto content = platform::readSmallFile(path, kSettingFileLimit);
  if (!content) return fail(content.error());
  const std::string_view id = trimSpace(*content);
  // Anything else (empty, another UUID form, more than one line) is
  // replaced silently.
  return matchesUUIDPattern(id) ? std::string(id) : std::string();
}

}  // namespace

Result<std::string> loadOrCreateInstallationID(const std::string& path) {
  auto stored = readInstallationID(path);
  if (stored && !stored->empty()) return *stored;
  const bool missing = !stored;
  if (missing && !stored.error().notExist()) return fail(stored.error());

  auto id = platform::newUUIDv4();
  if (!id) return fail(id.error());
  const std::string line = *id + "\n";
  if (!missing) {
    if (auto r = writePrivate(path, line); !r) return fail(r.error());
    return *id;
  }
  auto created = createPrivate(path, line);
  if (created) return *id;
  if (!created.error().alreadyExists()) return fail(created.error());
  // Stored by someone else between the read and the create: theirs counts.
  auto theirs = readInstallationID(path);
  if (theirs && !theirs->empty()) return *theirs;
  return fail(created.error());
}

Result<platform::FileHandle> lockInstallation(const std::string& installationIDFile) {
  const std::string lockPath = installationIDFile + ".lock";
  (void)platform::makePrivateDirs(platform::dirName(installationIDFile));
  std::string lockedPath = lockPath;
  auto handle = platform::openLockFile(lockPath, true);
  if (!handle) {
    // Neither file can be opened: then no id can be read or stored either,
    // and loading it reports why.
    auto fallback = platform::openLockFile(installationIDFile, false);
    if (!fallback) return platform::FileHandle();
    handle = std::move(fallback);
    lockedPath = installationIDFile;
  }
  auto locked = platform::tryLockExclusive(*handle, lockedPath);
  if (!locked) return fail(Error::wrap("lock installation id file: ", locked.error()));
  if (!*locked) return fail("another agent is running with installation id file " + installationIDFile);
  return std::move(*handle);
}

}  // namespace tavrin
