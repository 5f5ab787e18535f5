// What the Windows files on child processes share: the job every child runs
// in, and the end of a process that has been seen to end.
#pragma once

#include "platform/windows/os_error.h"  // <windows.h> before the other system headers

#include <cstdint>

#include "base/error.h"

namespace tavrin::platform::win {

// The one job of the agent's children, made on first use. Closing its last
// handle (the agent ended, however it ended) kills every process in it.
Result<HANDLE> childJob();

// Ends a child that was started suspended and closes its handles.
void abandonChild(const PROCESS_INFORMATION& pi);

// Once the listed process `serial` (whose handle is `h`) has ended: reads
// its status, then unlists it and closes its handle. Success for exit
// status 0; otherwise "exit status N", or "signal: killed" for one that
// killProcess ended.
Result<void> finishEnded(intptr_t serial, HANDLE h);

}  // namespace tavrin::platform::win
