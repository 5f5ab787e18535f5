// The agent's stop requests on Windows (console control events, service
// controls) and the service's log file. Internal to the platform layer; the
// unit tests call these entry points directly, as the system would.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/windows/win_util.h"

namespace tavrin::platform::win {

// The name the service is installed under.
inline constexpr wchar_t kServiceName[] = L"TavrinAgent";

// The console control handler: cancels the registered run on Ctrl-C,
// Ctrl-Break, close, logoff (not as a service) and shutdown. For the events
// after which the system ends the process (close, logoff, shutdown) it
// returns only once the run has released its capture, or after a bound.
BOOL WINAPI onConsoleControl(DWORD type);

// The service's handling of one control code: stop and shutdown report the
// stop as pending and cancel the registered run (or the next one to be
// registered). Returns the handler's result code.
DWORD onServiceControl(DWORD control);

// Appends `text` to the file at `path` (created with the private access
// list); a file that would grow past `cap` bytes is first moved to
// path + ".1", replacing an older one. When a reader holding either file
// without delete sharing blocks the move, the content is copied to ".1" and
// the file emptied in place; when that is blocked too, the file grows to at
// most twice `cap` and further lines are dropped until a later call rotates
// it. Failures are dropped: this is where log lines go, so it has nowhere to
// report them.
void appendRotatingLog(const std::wstring& path, std::string_view text, uint64_t cap);

// The service's log file, %ProgramData%\Tavrin\tavrin-agent.log (1 MiB, one
// rotation), shared by the service and the install step. Callers serialise.
void appendServiceLogFile(std::string_view text);

}  // namespace tavrin::platform::win
