/*
 * Names the platform; OpenWrt's release file takes precedence over the osName() answer.
 */
#include "core/version.h"

#include "platform/platform.h"

namespace tavrin {

std::string platformName() {
  if (platform::pathExists("/etc/openwrt_release")) return "openwrt";
  return std::string(platform::osName());
}

}  // namespace tavrin
