// The agent's version: printed by -version and sent as client_version.
#pragma once

#include <string_view>

namespace tavrin {

inline constexpr std::string_view agentVersion = "0.5.6";

}  // namespace tavrin
