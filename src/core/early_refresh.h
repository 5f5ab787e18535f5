// Rounds before the refresh timer's: the system's notices of address
// changes and the operator's refresh requests, gathered from any thread, and
// the time at which the supervision loop acts on them.
//
// A change is acted on once the burst it belongs to has settled (1 s without
// another one, 5 s at most after its first), a request at once; neither
// sooner than 5 s after the previous round began, so that no flood of
// changes or signals makes more than one round per shortest refresh period.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>

#include "base/time_util.h"

namespace tavrin {

class EarlyRefresh {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Nanos kSettle = std::chrono::seconds(1);
  static constexpr Nanos kBurstLimit = std::chrono::seconds(5);
  static constexpr Nanos kRoundGap = std::chrono::seconds(5);

  // From any thread; they never block beyond a short lock, and each calls
  // the waker afterwards.
  void addressChanged(Clock::time_point at = Clock::now());
  void requested(Clock::time_point at = Clock::now());
  // Called after every notice, outside the lock (empty: nothing).
  void setWaker(std::function<void()> waker);

  enum class Due { nothing, addressCheck, round };
  // What is due at `now` after a round that began at `lastRound`; `next`
  // gets the time at which something falls due (time_point::max(): nothing
  // pending).
  Due due(Clock::time_point now, Clock::time_point lastRound, Clock::time_point& next) const;
  // A round begins: it answers everything noticed so far.
  void roundBegins();
  // The address was looked at, at `checked`, and had not changed: the
  // changes noticed until then are answered.
  void addressUnchanged(Clock::time_point checked);

 private:
  mutable std::mutex mu_;
  std::optional<Clock::time_point> firstChange_, lastChange_, request_;
  std::function<void()> waker_;
};

}  // namespace tavrin
