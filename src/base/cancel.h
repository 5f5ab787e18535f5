// The run context: cancelled once, by a stop signal; every wait observes it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

#include "base/error.h"
#include "base/time_util.h"

namespace tavrin {

class CancelContext {
 public:
  CancelContext() = default;
  CancelContext(const CancelContext&) = delete;
  CancelContext& operator=(const CancelContext&) = delete;

  // The first call cancels; later calls do nothing. Safe from any thread.
  void cancel();
  bool cancelled() const;

  // Sleeps for `d`; true when the whole duration passed, false when the
  // context was cancelled first.
  bool sleepFor(Nanos d);

  // Listeners run once, on the cancelling thread, when the context is
  // cancelled (at once when it already is). They must not block.
  using ListenerId = uint64_t;
  ListenerId addListener(std::function<void()> fn);
  void removeListener(ListenerId id);

  // The context's cancellation error: one distinguished value.
  static const Error& cancelledError();

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool cancelled_ = false;
  uint64_t nextId_ = 1;
  std::map<ListenerId, std::function<void()>> listeners_;
};

}  // namespace tavrin
