// The relay configuration fetch: read the answer and check every relay;
// the tunnel layer prepares the list for its clients, around the status
// file's refresh.
#include "controlplane/fetch.h"

#include <set>

#include "base/json_reader.h"
#include "base/log.h"
#include "base/text.h"
#include "controlplane/call.h"
#include "controlplane/control_plane.h"
#include "platform/platform.h"
#include "tunnel/relay_preparation.h"

namespace tavrin {

namespace {

constexpr size_t kConfigBodyLimit = 2097152;

Result<RelayConfiguration> decodeRelay(json_object* v) {
  RelayConfiguration out;
  auto decoded = decodeObject(v, "relay configuration",
                              {textField("relay_node", "relay_node", out.relayNode),
                               textField("server_addr", "server_addr", out.serverAddr),
                               textField("frpc_toml", "frpc_toml", out.frpcToml)});
  if (!decoded) return fail(decoded.error());
  return out;
}

// Reads a plan object (the configuration answer's "plan").
Result<PlanStatus> decodePlanStatus(json_object* v) {
  PlanStatus out;
  auto decoded = decodeObject(v, "plan",
                              {textField("product_code", "plan.product_code", out.productCode),
                               textField("product_name", "plan.product_name", out.productName),
                               textField("status", "plan.status", out.status),
                               timeField("starts_at", "plan.starts_at", out.startsAt),
                               timeField("expires_at", "plan.expires_at", out.expiresAt)});
  if (!decoded) return fail(decoded.error());
  return out;
}

// Trims each relay's name and server address; false for an empty or too
// long list, and for a relay whose name breaks the relay-name rule, whose
// text is blank or whose name another relay has. Each relay gets a file
// named after it: where file names ignore letter case, "Alpha" and "alpha"
// would share one, so there they are one name.
bool checkRelays(std::vector<RelayConfiguration>& relays) {
  if (relays.empty() || relays.size() > kMaxRelays) return false;
  const bool foldCase = platform::fileNamesIgnoreCase();
  std::set<std::string, std::less<>> accepted;
  for (auto& relay : relays) {
    relay.relayNode = std::string(trimSpace(relay.relayNode));
    relay.serverAddr = std::string(trimSpace(relay.serverAddr));
    std::string key = foldCase ? asciiLower(relay.relayNode) : relay.relayNode;
    if (!matchesRelayNodePattern(relay.relayNode) || isBlank(relay.frpcToml) || accepted.contains(key)) {
      return false;
    }
    accepted.insert(std::move(key));
  }
  return true;
}

}  // namespace

const Error& errInvalidRelayConfiguration() {
  static const Error err = Error::make("control plane returned an invalid relay configuration");
  return err;
}

Result<Configuration> decodeConfiguration(std::string_view body) {
  auto doc = JSONDocument::parse(body);
  if (!doc) return fail(doc.error());

  Configuration cfg;
  auto relays = [&](json_object* v) -> Result<void> {
    // A repeated key (say, in another letter case) replaces the list, and a
    // null empties it.
    cfg.relayConfigs.clear();
    return decodeArray(v, "relay_configs", [&](json_object* item) -> Result<void> {
      auto relay = decodeRelay(item);
      if (!relay) return fail(relay.error());
      cfg.relayConfigs.push_back(std::move(*relay));
      return {};
    });
  };
  auto plan = [&](json_object* v) -> Result<void> {
    if (!v) {
      cfg.plan.reset();
      return {};
    }
    auto p = decodePlanStatus(v);
    if (!p) return fail(p.error());
    cfg.plan = std::move(*p);
    return {};
  };
  auto decoded = decodeObject(doc->root(), "configuration",
                              {textField("frpc_toml", "frpc_toml", cfg.frpcToml), {"relay_configs", relays},
                               {"plan", plan}});
  if (!decoded) return fail(decoded.error());
  return cfg;
}

Result<std::vector<RelayConfiguration>> ControlPlane::fetch(CancelContext& ctx, const RelayRules& rules,
                                                          const StatusFile& status) {
  const HttpRequest req = newControlPlaneRequest("GET", "/v1/agent/config", std::nullopt);
  auto answer =
      callControlPlane(http_, ctx, req, CallRules{.successLimit = kConfigBodyLimit, .successJson = true});
  if (!answer) return fail(answer.error());
  const std::string_view body = answer->body;
  auto cfg = decodeConfiguration(body);
  if (!cfg) return fail(cfg.error());
  // The decoded copy is all that is needed from here on.
  std::string().swap(answer->body);

  std::vector<RelayConfiguration> relays = std::move(cfg->relayConfigs);
  // The one-relay form of older control planes.
  if (relays.empty() && !isBlank(cfg->frpcToml)) {
    relays.push_back(RelayConfiguration{.relayNode = "legacy", .serverAddr = "", .frpcToml = cfg->frpcToml});
  }
  if (!checkRelays(relays)) return fail(errInvalidRelayConfiguration());
  // The relays' texts as the clients get them fit the answer's own limit,
  // all together.
  if (!prepareRelays(relays, rules, kConfigBodyLimit)) return fail(errInvalidRelayConfiguration());

  // A status file failure never fails the fetch.
  if (auto w = status.writeLocalStatus(device_.id(), cfg->plan); !w) {
    logWarn("write local status failed", {attr("error", w.error())});
  }

  selectActiveRelays(relays, rules);
  return relays;
}

}  // namespace tavrin
