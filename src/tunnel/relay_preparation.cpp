#include "tunnel/relay_preparation.h"

#include <algorithm>

#include "base/log.h"
#include "tunnel/config_files.h"

namespace tavrin {

bool prepareRelays(std::vector<RelayConfiguration>& relays, const RelayRules& rules, size_t limit) {
  size_t prepared = 0;
  for (auto& relay : relays) {
    if (rules.proxy && (relay.serverAddr.empty() || !matchesNoProxy(relay.serverAddr, rules.noProxy))) {
      auto withProxy = withTransportProxy(relay.frpcToml, *rules.proxy, limit - prepared);
      if (!withProxy) return false;
      relay.frpcToml = std::move(*withProxy);
    }
    prepared += relay.frpcToml.size();
    if (prepared > limit) return false;
  }
  return true;
}

void selectActiveRelays(std::vector<RelayConfiguration>& relays, const RelayRules& rules) {
  std::sort(relays.begin(), relays.end(),
            [](const RelayConfiguration& a, const RelayConfiguration& b) { return a.relayNode < b.relayNode; });
  if (rules.maxActiveRelays > 0 && static_cast<size_t>(rules.maxActiveRelays) < relays.size()) {
    relays.resize(static_cast<size_t>(rules.maxActiveRelays));
    logInfo("constrained relay mode enabled", {attr("active_relays", rules.maxActiveRelays)});
  }
}

}  // namespace tavrin
