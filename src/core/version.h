#pragma once

#include <string>
#include <string_view>

namespace tavrin {

inline constexpr std::string_view agentVersion = "0.5.6";

// "openwrt" when "/etc/openwrt_release" exists (any kind of file), else the
// lower-case name of the operating system the agent is built for.
std::string platformName();

}  // namespace tavrin
