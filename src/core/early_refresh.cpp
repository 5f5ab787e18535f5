#include "core/early_refresh.h"

#include <algorithm>
#include <utility>

namespace tavrin {

namespace {

using Clock = EarlyRefresh::Clock;

// t + d, held at the clock's end.
Clock::time_point later(Clock::time_point t, Nanos d) {
  if (t >= Clock::time_point::max() - d) return Clock::time_point::max();
  return t + d;
}

}  // namespace

void EarlyRefresh::addressChanged(Clock::time_point at) {
  std::function<void()> wake;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (!firstChange_) firstChange_ = at;
    lastChange_ = std::max(lastChange_.value_or(at), at);
    wake = waker_;
  }
  if (wake) wake();
}

void EarlyRefresh::requested(Clock::time_point at) {
  std::function<void()> wake;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (!request_) request_ = at;
    wake = waker_;
  }
  if (wake) wake();
}

void EarlyRefresh::setWaker(std::function<void()> waker) {
  std::lock_guard<std::mutex> lk(mu_);
  waker_ = std::move(waker);
}

EarlyRefresh::Due EarlyRefresh::due(Clock::time_point now, Clock::time_point lastRound,
                                    Clock::time_point& next) const {
  std::lock_guard<std::mutex> lk(mu_);
  const Clock::time_point allowed = later(lastRound, kRoundGap);
  Clock::time_point roundAt = Clock::time_point::max();
  Clock::time_point checkAt = Clock::time_point::max();
  if (request_) roundAt = std::max(*request_, allowed);
  if (lastChange_) {
    const Clock::time_point settled = std::min(later(*lastChange_, kSettle), later(*firstChange_, kBurstLimit));
    checkAt = std::max(settled, allowed);
  }
  next = std::min(roundAt, checkAt);
  if (roundAt <= now) return Due::round;
  if (checkAt <= now) return Due::addressCheck;
  return Due::nothing;
}

void EarlyRefresh::roundBegins() {
  std::lock_guard<std::mutex> lk(mu_);
  firstChange_.reset();
  lastChange_.reset();
  request_.reset();
}

void EarlyRefresh::addressUnchanged(Clock::time_point checked) {
  std::lock_guard<std::mutex> lk(mu_);
  if (!lastChange_) return;
  if (*lastChange_ > checked) {
    // A change that came after the look is still to be looked at; its burst
    // counts from the look, so that a flood is looked at every 5 s, not in
    // a loop.
    firstChange_ = std::max(*firstChange_, checked);
    return;
  }
  firstChange_.reset();
  lastChange_.reset();
}

}  // namespace tavrin
