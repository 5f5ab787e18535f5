// The one waiting thread (see process_waiter.h): a poll over a wake-up
// eventfd, the stop signals' signalfd (while a capture is registered) and
// the watched descriptors. The lists change under the lock only; the thread polls a copy
// of them, and a change writes the eventfd so that the next poll sees it.
#ifdef __linux__

#include "platform/posix/process_waiter.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/posix/os_error.h"

namespace tavrin::platform::waiter {

namespace {

struct Watch {
  int fd;
  std::function<void()> onReady;
  std::shared_ptr<std::function<bool()>> onEach;  // set for a repeated watch
  uint64_t id = 0;
};

class Waiter {
 public:
  const pid_t owner = ::getpid();

  Result<void> watch(int fd, std::function<void()> onReady) {
    std::lock_guard<std::mutex> lk(mu_);
    if (auto started = startLocked(); !started) return started;
    watches_.push_back(Watch{fd, std::move(onReady), nullptr, ++lastID_});
    wakeLocked();
    return {};
  }

  Result<void> watchEach(int fd, std::function<bool()> onReadable) {
    std::lock_guard<std::mutex> lk(mu_);
    if (auto started = startLocked(); !started) return started;
    watches_.push_back(Watch{fd, {}, std::make_shared<std::function<bool()>>(std::move(onReadable)), ++lastID_});
    wakeLocked();
    return {};
  }

  void unwatch(int fd) {
    std::unique_lock<std::mutex> lk(mu_);
    std::erase_if(watches_, [fd](const Watch& w) { return w.fd == fd && w.onEach; });
    cancelDone_.wait(lk, [this, fd] { return callingFd_ != fd; });
    wakeLocked();
  }

  Result<void> capture(CancelContext& ctx, const sigset_t& set, int ignored, int refresh,
                       std::function<void()> onRefresh) {
    std::unique_lock<std::mutex> lk(mu_);
    if (auto started = startLocked(); !started) return started;
    if (sigFd_ < 0) {
      sigFd_ = ::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
      if (sigFd_ < 0) return fail(posixError("signalfd", errno));
    } else if (::signalfd(sigFd_, &set, 0) < 0) {
      return fail(posixError("signalfd", errno));
    }
    cancelDone_.wait(lk, [this] { return !cancelling_; });
    ctx_ = &ctx;
    ignored_ = ignored;
    refresh_ = refresh;
    onRefresh_ = std::move(onRefresh);
    wakeLocked();
    return {};
  }

  void release(CancelContext& ctx) {
    std::unique_lock<std::mutex> lk(mu_);
    if (ctx_ != &ctx) return;
    ctx_ = nullptr;
    refresh_ = 0;
    onRefresh_ = nullptr;
    // The thread may be inside ctx.cancel() right now: the caller may free
    // the context as soon as this returns.
    cancelDone_.wait(lk, [this] { return !cancelling_; });
    wakeLocked();
  }

 private:
  Result<void> startLocked() {
    if (running_) return {};
    if (wakeFd_ < 0) {
      wakeFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
      if (wakeFd_ < 0) return fail(posixError("eventfd", errno));
    }
    // Every signal blocked in the thread: it takes none, the signalfd reads
    // the stop signals for it.
    sigset_t all, old;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &old);
    auto started = Thread::startDetached("the waiting thread", [this] { loop(); });
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (!started) return fail(started.error());
    running_ = true;
    return {};
  }

  void wakeLocked() {
    const uint64_t one = 1;
    // A full counter needs no more: the thread wakes all the same.
    (void)!::write(wakeFd_, &one, sizeof one);
  }

  void drainWake() {
    uint64_t count;
    (void)!::read(wakeFd_, &count, sizeof count);
  }

  // Takes the pending stop signals and cancels the context for each. The
  // first one cancels; later ones find the context cancelled and change
  // nothing, so a second interrupt cannot cut the orderly stop short.
  void takeSignals() {
    for (;;) {
      CancelContext* ctx = nullptr;
      std::function<void()> onRefresh;
      {
        std::lock_guard<std::mutex> lk(mu_);
        if (!ctx_) return;  // released: what arrives now stays pending
        signalfd_siginfo info;
        const ssize_t n = ::read(sigFd_, &info, sizeof info);
        if (n != static_cast<ssize_t>(sizeof info)) return;  // none left
        if (static_cast<int>(info.ssi_signo) == ignored_) continue;
        if (refresh_ != 0 && static_cast<int>(info.ssi_signo) == refresh_) {
          if (!onRefresh_) continue;
          onRefresh = onRefresh_;
        } else {
          ctx = ctx_;
        }
        cancelling_ = true;
      }
      if (ctx) ctx->cancel();
      if (onRefresh) onRefresh();
      std::lock_guard<std::mutex> lk(mu_);
      cancelling_ = false;
      cancelDone_.notify_all();
    }
  }

  void loop() {
    std::vector<pollfd> fds;
    std::vector<uint64_t> ids;  // the watch of each polled descriptor after the first two
    for (;;) {
      fds.clear();
      ids.clear();
      {
        std::lock_guard<std::mutex> lk(mu_);
        if (idleLocked()) return;
        fds.push_back(pollfd{wakeFd_, POLLIN, 0});
        fds.push_back(pollfd{ctx_ ? sigFd_ : -1, POLLIN, 0});  // -1: not polled
        for (const Watch& w : watches_) {
          fds.push_back(pollfd{w.fd, POLLIN, 0});
          ids.push_back(w.id);
        }
      }
      if (::poll(fds.data(), fds.size(), -1) < 0) continue;  // EINTR; nothing else can fail here
      if (fds[0].revents != 0) drainWake();
      if (fds[1].revents != 0) takeSignals();
      for (size_t i = 2; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        // Only this thread removes one-shot watches, so such a descriptor
        // is still listed. A repeated watch may have been ended meanwhile:
        // watches are found by id, never by a number that may be reused.
        std::function<void()> onReady;
        std::shared_ptr<std::function<bool()>> onEach;
        bool idle = false;
        {
          std::lock_guard<std::mutex> lk(mu_);
          for (auto it = watches_.begin(); it != watches_.end(); ++it) {
            if (it->id != ids[i - 2]) continue;
            if (it->onEach) {
              onEach = it->onEach;
              callingFd_ = it->fd;
              break;
            }
            onReady = std::move(it->onReady);
            watches_.erase(it);
            break;
          }
          // Ended before the callback runs, so that once the last end is
          // reported the thread is gone or about to be.
          idle = idleLocked();
        }
        if (onReady) onReady();
        if (onEach) {
          const bool more = (*onEach)();
          std::lock_guard<std::mutex> lk(mu_);
          if (!more) std::erase_if(watches_, [&](const Watch& w) { return w.id == ids[i - 2]; });
          callingFd_ = -1;
          cancelDone_.notify_all();
          if (idleLocked()) return;
          continue;
        }
        if (idle) return;
      }
    }
  }

  // With nothing left to wait for the thread ends (the next watch or capture
  // starts another): a process whose children have all been reaped is back
  // to the threads it had before.
  bool idleLocked() {
    if (!watches_.empty() || ctx_) return false;
    running_ = false;
    return true;
  }

  std::mutex mu_;
  std::condition_variable cancelDone_;
  bool running_ = false;
  int wakeFd_ = -1;
  int sigFd_ = -1;
  CancelContext* ctx_ = nullptr;  // the capture, while registered
  int ignored_ = 0;
  int refresh_ = 0;                  // the signal that asks for a refresh (0: none)
  std::function<void()> onRefresh_;  // what it calls
  bool cancelling_ = false;  // the thread is inside ctx_->cancel() or onRefresh_
  int callingFd_ = -1;       // the thread is inside this repeated watch's callback
  uint64_t lastID_ = 0;
  std::vector<Watch> watches_;
};

// Never destroyed: a thread may outlive static teardown. A forked child has
// the parent's memory but not its thread, so it makes a waiter of its own
// (the old one's lock may even have been held at the fork).
std::atomic<Waiter*> current{nullptr};

Waiter& waiterHere() {
  Waiter* w = current.load();
  if (w && w->owner == ::getpid()) return *w;
  static std::mutex making;
  std::lock_guard<std::mutex> lk(making);
  w = current.load();
  if (!w || w->owner != ::getpid()) {
    w = new Waiter;
    current.store(w);
  }
  return *w;
}

}  // namespace

Result<void> watchReadable(int fd, std::function<void()> onReady) { return waiterHere().watch(fd, std::move(onReady)); }

Result<void> watchReadableRepeatedly(int fd, std::function<bool()> onReadable) {
  return waiterHere().watchEach(fd, std::move(onReadable));
}

void unwatchReadable(int fd) { waiterHere().unwatch(fd); }

Result<void> captureStopSignals(CancelContext& ctx, const sigset_t& stopSignals, int ignored, int refresh,
                                std::function<void()> onRefresh) {
  return waiterHere().capture(ctx, stopSignals, ignored, refresh, std::move(onRefresh));
}

void releaseStopSignals(CancelContext& ctx) { waiterHere().release(ctx); }

}  // namespace tavrin::platform::waiter

#endif  // __linux__
