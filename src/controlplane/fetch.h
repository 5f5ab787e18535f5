// The relay configuration fetch: records and validation.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "state/status.h"

namespace tavrin {

struct RelayConfiguration {
  std::string relayNode;   // relay_node
  std::string serverAddr;  // server_addr
  std::string frpcToml;    // frpc_toml
  bool operator==(const RelayConfiguration&) const = default;
};

struct Configuration {
  std::string frpcToml;                          // frpc_toml (legacy one-relay form)
  std::vector<RelayConfiguration> relayConfigs;  // relay_configs
  std::optional<PlanStatus> plan;                // plan
};

// The one distinguished error "control plane returned an invalid relay
// configuration", returned unwrapped.
const Error& errInvalidRelayConfiguration();

// "^[a-zA-Z0-9_-]{1,48}$" over the whole text.
bool matchesRelayNodePattern(std::string_view s);

// Decodes the first JSON value of a 200 body (already cut to 2 MiB).
Result<Configuration> decodeConfiguration(std::string_view body);

}  // namespace tavrin
