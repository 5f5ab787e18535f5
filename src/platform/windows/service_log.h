// The service's log file on Windows. Internal to the platform layer; the
// unit tests call these directly.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tavrin::platform::win {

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

// The service's log: the file above, under one lock. Also where the tunnel
// clients' output goes, line by line.
void appendServiceLog(std::string_view text);
// The agent's own log lines as a service: to the log, the last ERROR among
// them kept for the Event Log.
void serviceLogWriter(std::string_view text);
// That last ERROR line, as written; empty when there was none.
std::string lastServiceErrorLine();

}  // namespace tavrin::platform::win
