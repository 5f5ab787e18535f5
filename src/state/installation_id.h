#pragma once

#include <string>

#include "base/error.h"

namespace tavrin {

// Reads the installation id, or creates and stores a new one.
Result<std::string> loadOrCreateInstallationID(const std::string& path);

}  // namespace tavrin
