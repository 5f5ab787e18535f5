// What the Windows files on child processes share: the job the interrupt
// helpers run in, and the end of a process that has been seen to end.
#pragma once

#include "platform/windows/os_error.h"  // <windows.h> before the other system headers

#include <cstdint>

#include "base/error.h"

namespace tavrin::platform::win {

// The one job of the interrupt helpers, made on first use. Closing its last
// handle (the agent ended, however it ended) kills every process in it. Each
// client has a job of its own, with the same limits.
Result<HANDLE> helperJob();

// Whether anything but the listed process `serial` itself may still run in
// its job (true when the job cannot be asked).
bool othersRunInJob(intptr_t serial);

// Ends a child that was started suspended and closes its handles.
void abandonChild(const PROCESS_INFORMATION& pi);

// Once the listed process `serial` (whose handle is `h`) has ended: waits
// until the rest of its job is gone (at most 5 s of grace, then the job's
// kill), reads its status, then unlists it and closes its handle and job.
// Success for exit status 0; otherwise "exit status N", or "signal: killed"
// for one that killProcess ended.
Result<void> finishEnded(intptr_t serial, HANDLE h);

}  // namespace tavrin::platform::win
