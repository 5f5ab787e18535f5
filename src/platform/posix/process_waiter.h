// The agent's one waiting thread on Linux: it takes the stop signals (from a
// signalfd) and watches descriptors that become readable once (a child's
// pidfd), all in one poll. An idle agent with a group of tunnel clients so
// has two threads, the supervision loop and this one, however many clients
// run.
//
// The thread starts on first use and ends when it has nothing left to wait
// for; a forked copy of the process that uses it starts one of its own.
#pragma once

#include <signal.h>

#include <functional>

#include "base/cancel.h"
#include "base/error.h"

namespace tavrin::platform::waiter {

// Calls `onReady` once, on the waiting thread, when `fd` is readable (or in
// error); from then on the descriptor is the callback's to close. The
// callback must not block for long: every other wait of the agent waits
// behind it. Fails when the thread cannot be started; the descriptor is then
// still the caller's.
Result<void> watchReadable(int fd, std::function<void()> onReady);

// Calls `onReadable` on the waiting thread each time `fd` is readable (or in
// error), until it returns false or unwatchReadable ends the watch. The
// descriptor stays the caller's; the same rules as above hold for the
// callback.
Result<void> watchReadableRepeatedly(int fd, std::function<bool()> onReadable);
// Ends the watch of `fd` that watchReadableRepeatedly made; returns once its
// callback is not running and never will again.
void unwatchReadable(int fd);

// Cancels `ctx` when one of the signals in `stopSignals` arrives (they must
// be blocked in every thread); `ignored` is taken from the queue and
// dropped; `refresh` (when in the set) calls `onRefresh` instead, on the
// waiting thread. Replaces an earlier capture. Fails when the thread or the
// signalfd cannot be had.
Result<void> captureStopSignals(CancelContext& ctx, const sigset_t& stopSignals, int ignored, int refresh = 0,
                                std::function<void()> onRefresh = {});

// Ends the capture of `ctx` (nothing when another capture replaced it).
// Returns once the waiting thread no longer uses `ctx`. Signals that arrive
// afterwards stay pending.
void releaseStopSignals(CancelContext& ctx);

}  // namespace tavrin::platform::waiter
