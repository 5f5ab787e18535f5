// The agent's stop requests on Windows (console control events, service
// controls) and its run as a service. Internal to the platform layer; the
// unit tests call these entry points directly, as the system would.
#pragma once

#include "platform/windows/os_error.h"  // <windows.h> before the other system headers

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/windows/service_log.h"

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
// registered); a parameter change is a refresh request. Returns the
// handler's result code for the service manager.
DWORD onServiceControl(DWORD control);

// Cancels the registered run; true when there was one. With `remember`, a
// stop that comes before any run is registered cancels the next one (a
// service must not lose a stop that came early), and the call is true.
bool requestStop(bool remember);
// Passes a refresh request to the registered run; false when none is
// registered (or it takes none): the request is then dropped.
bool requestRefresh();
// From now on the process runs as a service, which outlives a logoff.
void markService();

// Runs `body` as the service when the Service Control Manager started the
// process, and gives its exit status; nullopt when it did not start it.
std::optional<int> runAsService(const std::function<int(const std::vector<std::string>& args)>& body);

}  // namespace tavrin::platform::win
