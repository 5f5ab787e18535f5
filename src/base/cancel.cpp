/*
 * Implements a one-way cancel flag under a single mutex. Sleepers wake through the condition
 * variable, and registered callbacks run inside cancel(), so a callback that calls back into the
 * same context would deadlock.
 */
#include "base/cancel.h"

namespace tavrin {

void CancelContext::cancel() {
  std::lock_guard<std::mutex> lk(mu_);
  if (cancelled_) return;
  cancelled_ = true;
  cv_.notify_all();
  // Listeners run under the lock so that removeListener() returning means
  // the listener is not running and never will.
  for (auto& [id, fn] : listeners_) fn();
  listeners_.clear();
}

bool CancelContext::cancelled() const {
  std::lock_guard<std::mutex> lk(mu_);
  return cancelled_;
}

bool CancelContext::sleepFor(Nanos d) {
  std::unique_lock<std::mutex> lk(mu_);
  auto deadline = std::chrono::steady_clock::now() + d;
  // The predicate absorbs spurious wakeups, and its final value is the result, so an already
  // cancelled context returns false at once.
  return !cv_.wait_until(lk, deadline, [this] { return cancelled_; });
}

CancelContext::ListenerId CancelContext::addListener(std::function<void()> fn) {
  std::lock_guard<std::mutex> lk(mu_);
  if (cancelled_) {
    fn();
    // Ids start at 1, so removing 0 later erases nothing.
    return 0;
  }
  ListenerId id = nextId_++;
  listeners_.emplace(id, std::move(fn));
  return id;
}

void CancelContext::removeListener(ListenerId id) {
  std::lock_guard<std::mutex> lk(mu_);
  listeners_.erase(id);
}

const Error& CancelContext::cancelledError() {
  static const Error err = Error::make("context canceled");
  return err;
}

}  // namespace tavrin
