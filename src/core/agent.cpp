#include "core/agent.h"

#include <utility>

namespace tavrin {

Agent::Agent(Settings s) : Agent(s, newHttpClient(s.proxyURL, s.noProxy)) {}

Agent::Agent(Settings s, std::unique_ptr<HttpClient> client)
    : settings(std::move(s)),
      http(std::move(client)),
      device(settings.deviceID, settings.deviceIDFile),
      controlPlane(settings.apiURL, settings.deviceToken, device, *http),
      tunnels(settings.frpcPath, settings.configPath),
      status(settings.statusPath),
      diagnostics(settings.diagnosticPath),
      relayRules{settings.proxyURL, settings.noProxy, settings.maxActiveRelays},
      enrolment{settings.installationID, settings.oemVoucher} {}

}  // namespace tavrin
