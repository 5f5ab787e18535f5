// The console interrupt for a tunnel client on Windows.
#pragma once

#include "platform/windows/os_error.h"  // <windows.h> before the other system headers

#include <string>
#include <vector>

namespace tavrin::platform::win {

// The console interrupt for a tunnel client comes from a helper: the agent's
// own program started as `<program> <kInterruptHelperArg> <pid>`. A process
// can send Ctrl-C only to the console it is attached to, and the agent keeps
// its own (or has none, as a service). runMain hands such a start to
// runInterruptHelper, which attaches to the client's console, sends CTRL_C_EVENT
// to everything on it (the client and what it started) and exits: 0 when sent.
inline constexpr wchar_t kInterruptHelperArg[] = L"--tavrin-internal-console-interrupt";
int runInterruptHelper(const std::vector<std::string>& args);

// Sends the interrupt to the process `target` (a handle the caller keeps
// open meanwhile, so that its id cannot pass to another process) through
// the helper: without a console, in the helpers' job, given a few
// seconds. Nothing is reported; a client that does not stop is killed.
void interruptThroughHelper(HANDLE target);

}  // namespace tavrin::platform::win
