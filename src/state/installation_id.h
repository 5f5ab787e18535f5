#pragma once

#include <string>

#include "base/error.h"
#include "platform/platform.h"

namespace tavrin {

// Reads the installation id, or creates and stores a new one. A missing
// file is created exclusively: an id that someone else stored meanwhile is
// read back, never overwritten.
Result<std::string> loadOrCreateInstallationID(const std::string& path);

// Keeps a second agent off the same files for as long as the returned
// handle lives: an exclusive lock on "<installation id file>.lock", or, where
// that file cannot be made (a read-only /etc), on the installation id file
// itself, which nobody can replace there either. Taken before any other
// state is read or written. Fails with "another agent is running with
// installation id file PATH" while one is. Where neither file can be opened
// the handle holds nothing: no id can be loaded there, and loading says why.
Result<platform::FileHandle> lockInstallation(const std::string& installationIDFile);

}  // namespace tavrin
