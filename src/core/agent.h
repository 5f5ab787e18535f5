// The agent: its settings and the subsystems they configure, composed once
// at start. The supervision loop (run) drives them; each subsystem's
// behaviour lives in its own folder.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "controlplane/control_plane.h"
#include "core/early_refresh.h"
#include "core/settings.h"
#include "http/client.h"
#include "state/device_identity.h"
#include "state/diagnostic.h"
#include "state/status.h"
#include "tunnel/group.h"
#include "tunnel/relay_preparation.h"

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
  DeviceIdentity device;
  ControlPlane controlPlane;
  const TunnelLauncher tunnels;
  const StatusFile status;
  const DiagnosticStore diagnostics;
  const RelayRules relayRules;
  const Enrolment enrolment;

  // The supervision loop. Returns the cancellation error when stopped by
  // cancellation, or the error of a tunnel client group that failed to start.
  Error run(CancelContext& ctx);

  // Asks the running loop for a round now (at most one per 5 s). Safe from
  // any thread; it never blocks.
  void requestRefresh() { early_.requested(); }

 private:
  enum class SupervisionEnd { cancelled, restart };

  // One activation attempt: true when the device now holds an id. A failure
  // is recorded, logged and waited out (the stop cuts the wait short).
  bool activateOnce(CancelContext& ctx);
  SupervisionEnd supervise(CancelContext& ctx, TunnelGroup& group, const std::vector<RelayConfiguration>& reference);
  bool earlyRoundDue(std::chrono::steady_clock::time_point now);
  void reportAddress(CancelContext& ctx);
  void saveHeldDeviceID();
  // One round: the held id stored, the address reported, the relay list
  // fetched. A failed fetch is recorded and logged with `fetchFailure` and
  // gives nullopt, as does one the stop cut short.
  std::optional<std::vector<RelayConfiguration>> refreshRound(CancelContext& ctx, std::string_view fetchFailure);
  // Whether the address globalIPv6 gives now is not the one the last round
  // reported (true before the first report).
  bool addressMoved() const;

  bool saveFailureLogged_ = false;  // a held id's failed save was logged
  EarlyRefresh early_;
  std::chrono::steady_clock::time_point lastRound_{};  // when the latest round began
  std::optional<std::string> lastReported_;            // the address the latest report held
};

}  // namespace tavrin
