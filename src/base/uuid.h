// UUID texts.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tavrin {

// A random version-4 UUID in lower-case 8-4-4-4-12 form, from the system's
// cryptographically secure random source.
Result<std::string> newUUIDv4();

// The whole text is five groups of 8-4-4-4-12 hexadecimal digits joined by
// hyphens, the third group starting with 1 to 5 and the fourth with 8, 9, a,
// b (either case).
bool matchesUUIDPattern(std::string_view s);

}  // namespace tavrin
