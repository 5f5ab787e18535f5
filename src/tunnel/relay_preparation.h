// How a fetched relay list is prepared for the tunnel clients: the
// outbound proxy put into each relay's text where it applies, then the
// order the clients start in and the relay limit.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "http/proxy.h"
#include "tunnel/relay.h"

namespace tavrin {

struct RelayRules {
  std::optional<ParsedURL> proxy;  // injected into each relay's TOML where it applies
  std::string noProxy;             // bypass list for the relays' server addresses
  int maxActiveRelays = 0;         // 0: no limit
};

// Puts rules.proxy into the text of every relay whose server address the
// bypass list does not exempt (a relay without one never is). False when
// the texts as prepared would take more than `limit` bytes together, which
// is found out before any of them is made: the proxy line must not turn one
// answer into many times its size (a text of nothing but proxy lines and a
// long proxy password).
bool prepareRelays(std::vector<RelayConfiguration>& relays, const RelayRules& rules, size_t limit);

// Sorts the relays by name and keeps the first rules.maxActiveRelays of
// them, saying so in the log ("constrained relay mode enabled") when that
// leaves any out.
void selectActiveRelays(std::vector<RelayConfiguration>& relays, const RelayRules& rules);

}  // namespace tavrin
