// The environment variables that carry the agent's secrets: the settings
// read them, and no tunnel client is given them (the proxy reaches a client
// through its configuration file).
#pragma once

#include <array>

namespace tavrin {

inline constexpr const char* kDeviceTokenVariable = "DEVICE_TOKEN";
inline constexpr const char* kProxyURLVariable = "PROXY_URL";

inline constexpr std::array<const char*, 2> kSecretVariables = {kDeviceTokenVariable, kProxyURLVariable};

}  // namespace tavrin
