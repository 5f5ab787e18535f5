// The relay configuration fetch: the answer's record, its decoder and checks.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "state/status.h"
#include "tunnel/relay.h"

namespace tavrin {

struct Configuration {
  std::string frpcToml;                          // frpc_toml (legacy one-relay form)
  std::vector<RelayConfiguration> relayConfigs;  // relay_configs
  std::optional<PlanStatus> plan;                // plan
};

// The one distinguished error "control plane returned an invalid relay
// configuration", returned unwrapped.
const Error& errInvalidRelayConfiguration();

// Decodes the first JSON value of a 200 body (already cut to 2 MiB).
Result<Configuration> decodeConfiguration(std::string_view body);

}  // namespace tavrin
