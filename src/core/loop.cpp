// The supervision loop: activation gate, a round (address report, fetch),
// start, then supervise the tunnel clients until a change, an exit or the
// stop signal, with a round at every refresh tick and early ones for address
// changes and refresh requests.
#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "controlplane/activation.h"
#include "controlplane/failures.h"
#include "controlplane/ip_report.h"
#include "core/agent.h"
#include "platform/platform.h"
#include "tunnel/group.h"

namespace tavrin {

namespace {

using SteadyClock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr Nanos kFetchRetryPause = 5s;
constexpr Nanos kRestartPause = 3s;

// A periodic timer without a thread: it only knows when its next tick is
// due. Ticks that fall due while the loop is busy are not queued: at most one
// pending tick is delivered at the next wait, and the ones after it are
// dropped.
class RefreshTimer {
 public:
  explicit RefreshTimer(Nanos period) : period_(period), next_(later(SteadyClock::now(), period)) {}

  SteadyClock::time_point due() const { return next_; }

  // Takes the tick that fell due at next_; drops every later tick that is
  // already due by now.
  void consume() {
    const auto now = SteadyClock::now();
    next_ = later(next_, period_);
    while (next_ <= now) next_ = later(next_, period_);
  }

  // An early round took the place of the next tick: the one after it comes
  // a whole period from now.
  void restart() { next_ = later(SteadyClock::now(), period_); }

 private:
  // t + d, held at the clock's end: a period has no upper limit, and one of
  // centuries must not wrap around into the past.
  static SteadyClock::time_point later(SteadyClock::time_point t, SteadyClock::duration d) {
    if (d >= SteadyClock::time_point::max() - t) return SteadyClock::time_point::max();
    return t + d;
  }

  SteadyClock::duration period_;
  SteadyClock::time_point next_;
};

// A failure of `stage`: remembered as the latest diagnostic, and logged as a
// warning with `attrs`.
void recordFailure(const DiagnosticStore& store, DiagnosticStage stage, const Error* err, std::string_view message,
                   const std::vector<LogAttr>& attrs) {
  rememberDiagnostic(store, stage, err);
  logWarn(message, attrs);
}

}  // namespace

// The address report of a round: a failure is recorded and logged,
// and never stops anything. A report cut short by the stop is no failure.
void Agent::reportAddress(CancelContext& ctx) {
  // What a change is compared with, whether this report gets through or not:
  // a failed one is made again by the timer, as before.
  lastReported_ = globalIPv6();
  if (auto r = controlPlane.reportIP(ctx, *lastReported_); !r) {
    if (ctx.cancelled()) return;
    recordFailure(diagnostics, DiagnosticStage::ipReport, &r.error(), "public address report failed",
                  {attr("error", r.error())});
  }
}

bool Agent::addressMoved() const { return !lastReported_ || globalIPv6() != *lastReported_; }

std::optional<std::vector<RelayConfiguration>> Agent::refreshRound(CancelContext& ctx, std::string_view fetchFailure) {
  early_.roundBegins();
  lastRound_ = SteadyClock::now();
  saveHeldDeviceID();
  reportAddress(ctx);
  auto fetched = controlPlane.fetch(ctx, relayRules, status);
  if (fetched) return std::move(*fetched);
  // Cut short by the stop: the next wait sees the cancellation.
  if (!ctx.cancelled()) {
    recordFailure(diagnostics, DiagnosticStage::configurationFetch, &fetched.error(), fetchFailure,
                  {attr("error", fetched.error())});
  }
  return std::nullopt;
}

// An id that activation could not store is stored as soon as that works.
// The first failed retry is logged; the ones after it would only repeat it
// every refresh.
void Agent::saveHeldDeviceID() {
  if (!device.unsaved()) return;
  if (auto r = device.save(); !r) {
    if (!saveFailureLogged_) logWarn("device id save failed", {attr("error", r.error())});
    saveFailureLogged_ = true;
    return;
  }
  logInfo("device activated", {attr("device_id", device.id())});
}

// The activation gate (an id held but not yet stored is stored by the
// round). A failed attempt is recorded and logged, then its retry delay is
// waited out.
bool Agent::activateOnce(CancelContext& ctx) {
  auto r = controlPlane.activate(ctx, enrolment);
  if (r) return true;
  // A request that the stop cut short is no failure of the device's.
  if (ctx.cancelled()) return false;
  const Error& err = r.error();
  const Nanos delay = activationRetryDelay(err);
  std::vector<LogAttr> attrs{attr("error", err), attr("retry_after", delay)};
  if (const auto* httpErr = err.as<ActivationHTTPError>()) {
    attrs.push_back(attr("http_status", httpErr->statusCode));
    if (!httpErr->code.empty()) attrs.push_back(attr("code", httpErr->code));
  }
  if (std::string action = activationFailureAction(err); !action.empty()) {
    attrs.push_back(attr("action", action));
  }
  recordFailure(diagnostics, DiagnosticStage::agentActivation, &err, "device activation failed", attrs);
  ctx.sleepFor(delay);
  return false;
}

// An early round, when one is due now: for changes only if the address that
// would be reported is not the one last reported.
bool Agent::earlyRoundDue(std::chrono::steady_clock::time_point now) {
  SteadyClock::time_point earlyAt;
  const auto due = early_.due(now, lastRound_, earlyAt);
  if (due == EarlyRefresh::Due::nothing) return false;
  if (due == EarlyRefresh::Due::addressCheck && !addressMoved()) {
    early_.addressUnchanged(now);
    return false;
  }
  return true;
}

// Supervises a started group until cancellation, an exit or a change, with a
// round at every refresh tick and the early ones. A notice of an address
// change or a refresh request nudges the wait; what it asks for falls due by
// EarlyRefresh's rules, and a round already running is never cut short by
// one: it is looked at once the round is over. The group is stopped before
// this returns.
Agent::SupervisionEnd Agent::supervise(CancelContext& ctx, TunnelGroup& group,
                                       const std::vector<RelayConfiguration>& reference) {
  RefreshTimer timer(settings.refresh);
  for (;;) {
    SteadyClock::time_point earlyAt;
    early_.due(SteadyClock::now(), lastRound_, earlyAt);
    std::optional<ProcessExit> exited;
    const auto woke = group.exits->popOrCancel(ctx, std::min(timer.due(), earlyAt), exited);
    if (woke == Channel<ProcessExit>::Woke::cancelled) {
      stopGroup(group.processes);
      return SupervisionEnd::cancelled;
    }
    if (woke == Channel<ProcessExit>::Woke::item) {
      const Error* exitErr = exited->err ? &*exited->err : nullptr;
      recordFailure(diagnostics, DiagnosticStage::tunnelRuntime, exitErr, "tunnel client exited",
                    {attr("relay", exited->relay), attr("error", exitErr)});
      stopGroup(group.processes);
      return SupervisionEnd::restart;
    }
    if (woke == Channel<ProcessExit>::Woke::nudged) continue;

    const auto now = SteadyClock::now();
    if (now >= timer.due()) {
      timer.consume();  // a refresh tick
    } else if (earlyRoundDue(now)) {
      timer.restart();
    } else {
      continue;
    }
    auto latest = refreshRound(ctx, "configuration refresh failed");
    if (!latest || *latest == reference) continue;
    stopGroup(group.processes);
    logInfo("relay or route configuration changed; restarting tunnel clients");
    return SupervisionEnd::restart;
  }
}

Error Agent::run(CancelContext& ctx) {
  const Error& cancelled = CancelContext::cancelledError();

  // Address changes start early rounds; without the system's notices the
  // timer alone refreshes.
  auto lost = [](const Error& err) { logWarn("network change notifications unavailable", {attr("error", err)}); };
  auto watch = platform::watchAddressChanges([this] { early_.addressChanged(); }, lost);
  if (!watch) lost(watch.error());

  for (;;) {
    // 1. Cycle start.
    if (ctx.cancelled()) return cancelled;

    // 2. Activation gate.
    if (device.id().empty() && !activateOnce(ctx)) continue;

    // 3.-4. The round: address report (a failure never stops the cycle),
    // then the fetch.
    auto fetched = refreshRound(ctx, "configuration fetch failed");
    if (!fetched) {
      if (ctx.cancelled()) return cancelled;
      if (!ctx.sleepFor(kFetchRetryPause)) return cancelled;
      continue;
    }

    // 5. Start; a group that cannot start ends the run.
    auto group = tunnels.startGroup(*fetched);
    if (!group) {
      rememberDiagnostic(diagnostics, DiagnosticStage::tunnelStart, &group.error());
      return group.error();
    }

    // 6.-9. Reference list, log line, refresh timer, supervision.
    const std::vector<RelayConfiguration> reference = std::move(*fetched);
    logInfo("tunnel clients started", {attr("relays", static_cast<int64_t>(group->processes.size()))});
    early_.setWaker([exits = group->exits] { exits->nudge(); });
    const SupervisionEnd end = supervise(ctx, *group, reference);
    early_.setWaker({});
    // The group's exit queue is dropped here with whatever notices it holds.
    if (end == SupervisionEnd::cancelled) return cancelled;

    // 10. Restart pause.
    if (!ctx.sleepFor(kRestartPause)) return cancelled;
  }
}

}  // namespace tavrin
