// The parts of the platform layer that every system shares, built on the
// system-specific calls.
#include "base/text.h"
#include "base/uuid.h"
#include "platform/platform.h"

namespace tavrin::platform {

Result<std::string> newUUIDv4() {
  auto raw = secureRandomBytes(16);
  if (!raw) return fail(raw.error());
  return formatUUIDv4(*raw);
}

std::string platformName() {
  if (pathExists("/etc/openwrt_release")) return "openwrt";
  return std::string(osName());
}

std::string unicodeLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t len;
    bool valid;
    const char32_t c = decodeUTF8(s, i, len, valid);
    if (valid) {
      appendUTF8(out, lowerRune(c));
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  return out;
}

}  // namespace tavrin::platform
