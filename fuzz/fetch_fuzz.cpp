// The configuration answer: decodeConfiguration on a fetched body, then the
// pure steps the fetch applies to each relay (name pattern, proxy bypass
// choice, proxy line in the TOML text, the list prepared for the clients).
//
// Properties:
//  - nothing that is not JSON decodes;
//  - the decode fails exactly when a member named by a field holds a value of
//    the wrong type (at any level: relays, plan, times that are not RFC 3339),
//    and otherwise gives the reference tree's texts (U+FFFD for invalid
//    UTF-8), relays in order, and the plan's times;
//  - the plan's times survive format -> parse;
//  - the proxy step keeps the relay's text apart from its proxy line;
//  - a prepared list gives each relay the proxy line, except the ones whose
//    server address the bypass list exempts, which keep their text.
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "base/json_reader.h"
#include "base/text.h"
#include "controlplane/fetch.h"
#include "http/proxy.h"
#include "tunnel/config_files.h"
#include "tunnel/relay_preparation.h"
#include "fuzz_common.h"
#include "json_model.h"

using namespace tavrin;
using fuzzref::JNode;

namespace {

// decodeObject's rule over the reference tree: each member whose key names a
// field (exact name first, else ASCII case-insensitive) goes to `onField`;
// false at the first member that fails. A null object reads nothing.
bool expectObject(const JNode& obj, std::initializer_list<std::string_view> fields,
                  const std::function<bool(size_t, const JNode&)>& onField) {
  if (obj.kind == JNode::Kind::null) return true;
  if (obj.kind != JNode::Kind::object) return false;
  for (const JNode& member : obj.items) {
    size_t index = fields.size();
    size_t i = 0;
    for (std::string_view f : fields) {
      if (member.key == f) {
        index = i;
        break;
      }
      ++i;
    }
    if (index == fields.size()) {
      i = 0;
      for (std::string_view f : fields) {
        if (fuzzref::equalFold(member.key, f)) {
          index = i;
          break;
        }
        ++i;
      }
    }
    if (index < fields.size() && !onField(index, member)) return false;
  }
  return true;
}

bool expectText(const JNode& v, std::string& out) {
  if (v.kind == JNode::Kind::null) return true;
  if (v.kind != JNode::Kind::string) return false;
  out = fuzzref::replaceInvalidUTF8(v.text);
  return true;
}

bool expectTime(const JNode& v, Timestamp& out) {
  if (v.kind == JNode::Kind::null) return true;
  if (v.kind != JNode::Kind::string) return false;
  auto t = parseRFC3339(v.text);
  if (!t) return false;
  out = *t;
  return true;
}

bool expectConfiguration(const JNode& root, Configuration& cfg) {
  return expectObject(root, {"frpc_toml", "relay_configs", "plan"}, [&](size_t field, const JNode& v) {
    if (field == 0) return expectText(v, cfg.frpcToml);
    if (field == 1) {
      cfg.relayConfigs.clear();
      if (v.kind == JNode::Kind::null) return true;
      if (v.kind != JNode::Kind::array) return false;
      for (const JNode& item : v.items) {
        RelayConfiguration r;
        const bool ok = expectObject(item, {"relay_node", "server_addr", "frpc_toml"}, [&](size_t f, const JNode& x) {
          return expectText(x, f == 0 ? r.relayNode : f == 1 ? r.serverAddr : r.frpcToml);
        });
        if (!ok) return false;
        cfg.relayConfigs.push_back(std::move(r));
      }
      return true;
    }
    if (v.kind == JNode::Kind::null) {
      cfg.plan.reset();
      return true;
    }
    PlanStatus p;
    const bool ok = expectObject(v, {"product_code", "product_name", "status", "starts_at", "expires_at"},
                                 [&](size_t f, const JNode& x) {
                                   if (f == 0) return expectText(x, p.productCode);
                                   if (f == 1) return expectText(x, p.productName);
                                   if (f == 2) return expectText(x, p.status);
                                   return expectTime(x, f == 3 ? p.startsAt : p.expiresAt);
                                 });
    if (!ok) return false;
    cfg.plan = std::move(p);
    return true;
  });
}

constexpr std::string_view kNoProxy = "localhost,.example.net,10.0.0.0/8,[::1]:7000";
constexpr size_t kAnswerLimit = 2097152;  // the fetch's, for the prepared texts together

void checkTimeRoundTrip(const Timestamp& t, std::string_view body) {
  if (t.isZero()) return;
  auto again = parseRFC3339(formatRFC3339(t));
  FUZZ_CHECK(again && *again == t, "body", body, "formatted", formatRFC3339(t));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto cfg = decodeConfiguration(body);
  const fuzzref::JModel model = fuzzref::readModel(body);
  if (cfg) FUZZ_CHECK(model.ok, "body", body);

  if (model.ok && !fuzzref::hasLoneSurrogate(model.root) && model.depth < 500) {
    // Where the reader may refuse a valid value (limits, a top-level scalar
    // followed by other bytes) the json_reader target has the details; here
    // only answers the reader took are compared.
    if (JSONDocument::parse(body)) {
      Configuration want;
      const bool expected = expectConfiguration(model.root, want);
      FUZZ_CHECK(cfg.has_value() == expected, "body", body);
      if (cfg) {
        FUZZ_CHECK(cfg->frpcToml == want.frpcToml, "body", body);
        FUZZ_CHECK(cfg->relayConfigs == want.relayConfigs, "body", body);
        FUZZ_CHECK(cfg->plan == want.plan, "body", body);
      }
    }
  }
  if (!cfg) return 0;

  if (cfg->plan) {
    checkTimeRoundTrip(cfg->plan->startsAt, body);
    checkTimeRoundTrip(cfg->plan->expiresAt, body);
  }

  static const ParsedURL proxy = **parseProxyURL("http://user:p%40ss@proxy.example:3128");
  const std::string proxyLine = "transport.proxyURL = \"http://user:p%40ss@proxy.example:3128\"";
  for (const auto& relay : cfg->relayConfigs) {
    FUZZ_CHECK(fuzzref::validUTF8(relay.relayNode) && fuzzref::validUTF8(relay.serverAddr) &&
                   fuzzref::validUTF8(relay.frpcToml),
               "body", body);
    const std::string node(trimSpace(relay.relayNode));
    if (matchesRelayNodePattern(node)) FUZZ_CHECK(!node.empty() && node.size() <= 48, "node", node);
    (void)matchesNoProxy(trimSpace(relay.serverAddr), kNoProxy);
    const std::string toml = withTransportProxy(relay.frpcToml, proxy);
    FUZZ_CHECK(toml.find(proxyLine) != std::string::npos, "toml", relay.frpcToml, "result", toml);
  }

  // The fetch trims the server addresses before the list is prepared.
  std::vector<RelayConfiguration> relays = cfg->relayConfigs;
  for (auto& relay : relays) relay.serverAddr = std::string(trimSpace(relay.serverAddr));
  const RelayRules rules{.proxy = proxy, .noProxy = std::string(kNoProxy), .maxActiveRelays = 0};
  if (prepareRelays(relays, rules, kAnswerLimit)) {
    size_t total = 0;
    for (size_t i = 0; i < relays.size(); ++i) {
      const bool exempt = !relays[i].serverAddr.empty() && matchesNoProxy(relays[i].serverAddr, kNoProxy);
      const std::string& sent = cfg->relayConfigs[i].frpcToml;
      FUZZ_CHECK(exempt ? relays[i].frpcToml == sent : relays[i].frpcToml == withTransportProxy(sent, proxy),
                 "toml", sent, "prepared", relays[i].frpcToml);
      total += relays[i].frpcToml.size();
    }
    FUZZ_CHECK(total <= kAnswerLimit, "body", body);
  }
  return 0;
}
