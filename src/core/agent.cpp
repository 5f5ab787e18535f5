#include "core/agent.h"

#include <utility>

namespace tavrin {

Agent::Agent(Settings s) : Agent(s, newHttpClient(s.proxyURL, s.noProxy)) {}

Agent::Agent(Settings s, std::unique_ptr<HttpClient> client)
    : settings(std::move(s)),
      http(std::move(client)),
      controlPlane(settings.apiURL, settings.deviceToken, settings.deviceID, *http),
      tunnels(settings.frpcPath, settings.configPath),
      status(settings.statusPath),
      diagnostics(settings.diagnosticPath),
      relayRules{settings.proxyURL, settings.noProxy, settings.maxActiveRelays},
      enrolment{settings.installationID, settings.oemVoucher, settings.deviceIDFile} {}

}  // namespace tavrin
