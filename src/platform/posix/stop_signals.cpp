// Stop signals on POSIX: SIGINT, SIGTERM and SIGHUP are blocked in every
// thread and taken on an ordinary thread, so no signal handler ever runs;
// SIGUSR1, the refresh request, is taken the same way. On
// Linux that is the agent's one waiting thread, which reads them from a
// signalfd beside the tunnel clients' pidfds; elsewhere a capture thread of
// its own waits for them with sigwaitinfo.
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <string>
#include <utility>

#include "platform/entry.h"
#include "platform/system.h"
#ifdef __linux__
#include "platform/posix/process_waiter.h"
#include "platform/posix/thread.h"
#endif

namespace tavrin::platform {

namespace {

// Reserved for waking the capture thread when the capture is released (where
// there is one). It is blocked in every thread too: one sent from outside is
// taken by the capture and ignored, instead of ending the process.
constexpr int kReleaseSignal = SIGUSR2;
// Asks a running agent for a round at once (`systemctl kill -s USR1`,
// procd_send_signal). Blocked with the stop signals: one that arrives before
// the capture waits, instead of ending the process.
constexpr int kRefreshSignal = SIGUSR1;

// A hang-up (the ssh session or terminal of a foreground run closing) stops
// the agent like SIGTERM, unless it was started with SIGHUP ignored (nohup):
// then it stays ignored, as asked.
bool hangUpStops() {
  static const bool stops = [] {
    struct sigaction current;
    return sigaction(SIGHUP, nullptr, &current) != 0 || current.sa_handler != SIG_IGN;
  }();
  return stops;
}

sigset_t captureSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  if (hangUpStops()) sigaddset(&set, SIGHUP);
  sigaddset(&set, kReleaseSignal);
  sigaddset(&set, kRefreshSignal);
  return set;
}

}  // namespace

void reportRunning() {}

void blockStopSignals() {
  sigset_t set = captureSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

#ifdef __linux__

struct StopSignalCapture::Impl {
  CancelContext& ctx;
  Result<void> started;
};

StopSignalCapture::StopSignalCapture(CancelContext& ctx, std::function<void()> onRefresh)
    : impl_(new Impl{ctx, {}}) {
  // The waiting thread runs with every signal blocked, so none reaches it
  // but through the signalfd.
  impl_->started = waiter::captureStopSignals(ctx, captureSet(), kReleaseSignal, kRefreshSignal, std::move(onRefresh));
}

StopSignalCapture::~StopSignalCapture() {
  if (impl_->started) waiter::releaseStopSignals(impl_->ctx);
  delete impl_;
}

Result<void> StopSignalCapture::started() const { return impl_->started; }

#else

struct StopSignalCapture::Impl {
  CancelContext& ctx;
  std::function<void()> onRefresh;
  std::atomic<bool> releasing{false};
  Thread thread;
  Result<void> started;

  Impl(CancelContext& c, std::function<void()> r) : ctx(c), onRefresh(std::move(r)) {}

  void loop() {
    const sigset_t set = captureSet();
    for (;;) {
      siginfo_t info;
      int sig = sigwaitinfo(&set, &info);
      if (sig < 0) continue;  // EINTR
      if (sig == kReleaseSignal) {
        if (releasing.load()) return;
        continue;
      }
      if (sig == kRefreshSignal) {
        if (onRefresh) onRefresh();
        continue;
      }
      // The first stop signal cancels; later ones find the context already
      // cancelled and change nothing, so a second interrupt cannot cut the
      // orderly stop short.
      ctx.cancel();
    }
  }
};

StopSignalCapture::StopSignalCapture(CancelContext& ctx, std::function<void()> onRefresh)
    : impl_(new Impl(ctx, std::move(onRefresh))) {
  // The new thread inherits the caller's mask: make sure it starts with the
  // signals blocked even if blockStopSignals was not called, so that none can
  // reach it before it waits (the release signal's default action would end
  // the process).
  sigset_t set = captureSet();
  sigset_t old;
  pthread_sigmask(SIG_BLOCK, &set, &old);
  if (auto t = Thread::start("the stop signal thread", [impl = impl_] { impl->loop(); })) {
    impl_->thread = std::move(*t);
  } else {
    impl_->started = fail(t.error());
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

StopSignalCapture::~StopSignalCapture() {
  if (impl_->thread.joinable()) {
    impl_->releasing.store(true);
    pthread_kill(impl_->thread.impl()->id, kReleaseSignal);
    impl_->thread.join();
  }
  delete impl_;
}

Result<void> StopSignalCapture::started() const { return impl_->started; }

#endif  // __linux__

}  // namespace tavrin::platform
