// A bounded queue whose posts never block: a post into a full queue is
// refused. Capacities are chosen so that, in this program, that never
// happens (one post per process into a queue sized for all of them).
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

#include "base/cancel.h"

namespace tavrin {

template <class T>
class Channel {
 public:
  explicit Channel(size_t capacity) : capacity_(capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Never blocks; false when the queue is full.
  bool tryPost(T v) {
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (items_.size() >= capacity_) return false;
      items_.push_back(std::move(v));
    }
    cv_.notify_all();
    return true;
  }

  std::optional<T> tryPop() {
    std::lock_guard<std::mutex> lk(mu_);
    return popLocked();
  }

  // Blocks until an item arrives or `deadline` passes.
  std::optional<T> popUntil(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait_until(lk, deadline, [this] { return !items_.empty(); });
    return popLocked();
  }

  // Wakes the current wait of popOrCancel, or the next one, once: it then
  // returns Woke::nudged. Never blocks; nudges that come before a wait takes
  // them count as one.
  void nudge() {
    { std::lock_guard<std::mutex> lk(mu_); nudged_ = true; }
    cv_.notify_all();
  }

  enum class Woke { item, cancelled, deadline, nudged };
  // Blocks until an item arrives, `ctx` is cancelled, the channel is nudged
  // or `deadline` passes (pass time_point::max() for no deadline). When
  // several are ready at once, an item is taken first, then the
  // cancellation, then the nudge.
  Woke popOrCancel(CancelContext& ctx, std::chrono::steady_clock::time_point deadline,
                   std::optional<T>& out) {
    auto id = ctx.addListener([this] {
      { std::lock_guard<std::mutex> lk(mu_); woken_ = true; }
      cv_.notify_all();
    });
    Woke result;
    {
      std::unique_lock<std::mutex> lk(mu_);
      for (;;) {
        if (auto v = popLocked()) { out = std::move(v); result = Woke::item; break; }
        if (woken_) { result = Woke::cancelled; break; }
        if (nudged_) { nudged_ = false; result = Woke::nudged; break; }
        if (deadline == std::chrono::steady_clock::time_point::max()) {
          cv_.wait(lk);
        } else if (cv_.wait_until(lk, deadline) == std::cv_status::timeout) {
          if (auto v2 = popLocked()) { out = std::move(v2); result = Woke::item; break; }
          result = woken_ ? Woke::cancelled : Woke::deadline;
          break;
        }
      }
    }
    ctx.removeListener(id);
    return result;
  }

  size_t size() const {
    std::lock_guard<std::mutex> lk(mu_);
    return items_.size();
  }

 private:
  std::optional<T> popLocked() {
    if (items_.empty()) return std::nullopt;
    T v = std::move(items_.front());
    items_.pop_front();
    return v;
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> items_;
  size_t capacity_;
  bool woken_ = false;  // set once the context this channel is waited with is cancelled
  bool nudged_ = false;  // a nudge no wait has taken yet
};

}  // namespace tavrin
