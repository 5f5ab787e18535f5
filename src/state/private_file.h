#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tavrin {

// Replaces the file at `path` atomically with `content`, mode 0600, its
// directory chain created with mode 0700. Errors are the underlying ones.
Result<void> writePrivate(const std::string& path, std::string_view content);

}  // namespace tavrin
