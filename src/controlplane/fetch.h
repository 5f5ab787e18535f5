// The relay configuration fetch: records and validation.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "state/status.h"

namespace tavrin {

struct relayConfiguration {
  std::string RelayNode;   // relay_node
  std::string ServerAddr;  // server_addr
  std::string FRPCTOML;    // frpc_toml
  bool operator==(const relayConfiguration&) const = default;
};

struct configuration {
  std::string FRPCTOML;                          // frpc_toml (legacy one-relay form)
  std::vector<relayConfiguration> RelayConfigs;  // relay_configs
  std::optional<planStatus> Plan;                // plan
};

// The one distinguished error "control plane returned an invalid relay
// configuration", returned unwrapped.
const Error& errInvalidRelayConfiguration();

// "^[a-zA-Z0-9_-]{1,48}$" over the whole text.
bool matchesRelayNodePattern(std::string_view s);

// Decodes the first JSON value of a 200 body (already cut to 2 MiB).
Result<configuration> decodeConfiguration(std::string_view body);

}  // namespace tavrin
