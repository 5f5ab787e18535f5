// The one thread that waits for every watched process on Windows:
// WaitForMultipleObjects over an event for changes and the processes'
// handles. It starts on first use and ends when no process is left to wait
// for (the next watch starts another).
#pragma once

#include "platform/windows/os_error.h"  // <windows.h> before the other system headers

#include <functional>

#include "base/error.h"
#include "platform/process.h"

namespace tavrin::platform::win {

// Watches the listed process `p`, whose open handle is `h`: once it has
// ended, `onEnd` gets finishEnded's result on the waiting thread. When the
// waiting thread is full or cannot be had, a thread of its own waits.
Result<void> watchOnWaiter(const ProcessHandle& p, HANDLE h, std::function<void(Result<void>)> onEnd);

}  // namespace tavrin::platform::win
