#include "http/host_resolver.h"

#include <condition_variable>
#include <mutex>
#include <utility>

#include "base/text.h"
#include "platform/platform.h"

namespace tavrin {

// One lookup, shared by the thread that runs it and the request that waits
// for it. The thread holds a reference of its own, so a request can stop
// waiting (a stop, the time limit) and leave the thread to end whenever the
// system's resolver lets it.
struct HostResolver::Pending {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  Result<std::vector<std::string>> answer;
  Clock::time_point answeredAt;
  bool waiterCancelled = false;  // the waiting request's context was cancelled
};

HostResolver::Lookup HostResolver::defaultLookup() {
  return [](const std::string& host) { return platform::resolveHost(host); };
}

HostResolver::HostResolver(Lookup lookup, Now now) : lookup_(std::move(lookup)), now_(std::move(now)) {}

std::expected<std::vector<std::string>, HostResolver::End> HostResolver::lookUp(CancelContext& ctx,
                                                                                const std::string& host,
                                                                                Clock::time_point deadline) {
  const std::string key = asciiLower(host);
  const auto now = now_();
  std::erase_if(answers_, [now](const auto& a) { return now - a.second.answeredAt >= kCacheTime; });
  if (auto it = answers_.find(key); it != answers_.end()) return it->second.addresses;

  // A lookup an earlier request gave up on is waited for again rather than
  // started anew. Once it has ended, a fresh answer counts; anything else is
  // asked again.
  std::shared_ptr<Pending>& slot = pending_[key];
  if (slot) {
    std::lock_guard<std::mutex> lk(slot->mu);
    if (slot->done && (!slot->answer || now - slot->answeredAt >= kCacheTime)) slot.reset();
  }
  if (!slot) {
    auto pending = std::make_shared<Pending>();
    const auto started =
        platform::Thread::startDetached("a name lookup", [pending, host, lookup = lookup_, clock = now_] {
          auto answer = lookup(host);
          std::lock_guard<std::mutex> lk(pending->mu);
          pending->answer = std::move(answer);
          pending->answeredAt = clock();
          pending->done = true;
          pending->cv.notify_all();
        });
    if (!started) {
      // libcurl fails a lookup it cannot start the same way.
      pending_.erase(key);
      return std::unexpected(End::failed);
    }
    slot = std::move(pending);
  }
  const std::shared_ptr<Pending> pending = slot;

  {
    std::lock_guard<std::mutex> lk(pending->mu);
    pending->waiterCancelled = false;
  }
  // Runs on the cancelling thread, under the context's lock: this thread
  // never holds pending->mu while it takes that lock.
  const auto listener = ctx.addListener([pending] {
    std::lock_guard<std::mutex> lk(pending->mu);
    pending->waiterCancelled = true;
    pending->cv.notify_all();
  });
  std::unique_lock<std::mutex> lk(pending->mu);
  pending->cv.wait_until(lk, deadline, [&pending] { return pending->done || pending->waiterCancelled; });
  const bool cancelled = pending->waiterCancelled;
  const bool done = pending->done;
  lk.unlock();
  ctx.removeListener(listener);
  if (cancelled) return std::unexpected(End::cancelled);
  if (!done) return std::unexpected(End::timedOut);

  pending_.erase(key);
  if (!pending->answer) return std::unexpected(End::failed);
  answers_[key] = CachedAnswer{*pending->answer, pending->answeredAt};
  return *pending->answer;
}

}  // namespace tavrin
