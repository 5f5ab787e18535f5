#include "core/agent.h"

#include <utility>

namespace tavrin {

Agent::Agent(Settings s)
    : settings(std::move(s)),
      http(newHttpClient(settings.proxyURL, settings.noProxy)),
      controlPlane(settings.apiURL, settings.deviceToken, settings.deviceID, *http),
      tunnels(settings.frpcPath, settings.configPath),
      status(settings.statusPath),
      diagnostics(settings.diagnosticPath),
      relayRules{settings.proxyURL, settings.noProxy, settings.maxActiveRelays},
      enrolment{settings.installationID, settings.oemVoucher, settings.deviceIDFile} {}

}  // namespace tavrin
