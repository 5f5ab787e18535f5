// The agent: its settings and the subsystems they configure, composed once
// at start. The supervision loop (run) drives them; each subsystem's
// behaviour lives in its own folder.
#pragma once

#include <memory>

#include "base/cancel.h"
#include "base/error.h"
#include "controlplane/control_plane.h"
#include "core/settings.h"
#include "http/client.h"
#include "state/diagnostic.h"
#include "state/status.h"
#include "tunnel/group.h"

namespace tavrin {

struct Agent {
  explicit Agent(Settings s);
  // The same over a given transport: every control-plane call goes through
  // `http`.
  Agent(Settings s, std::unique_ptr<HttpClient> http);
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  const Settings settings;
  const std::unique_ptr<HttpClient> http;
  ControlPlane controlPlane;
  const TunnelLauncher tunnels;
  const StatusFile status;
  const DiagnosticStore diagnostics;
  const RelayRules relayRules;
  const Enrolment enrolment;

  // The supervision loop. Returns the cancellation error when stopped by
  // cancellation, or the error of a tunnel client group that failed to start.
  Error run(CancelContext& ctx);

 private:
  void reportAddress(CancelContext& ctx);
  void saveHeldDeviceID();

  bool saveFailureLogged_ = false;  // a held id's failed save was logged
};

}  // namespace tavrin
