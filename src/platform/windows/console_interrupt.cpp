// The console interrupt on Windows. A process can send Ctrl-C only to the
// console it is attached to, and the agent keeps its own (or has none, as a
// service): a helper, the agent's own program started as `<program>
// <kInterruptHelperArg> <pid>`, attaches to the client's console and sends
// the event there.
#include "platform/windows/console_interrupt.h"

#include "platform/windows/os_error.h"  // <windows.h> before the other system headers

#include <string>
#include <vector>

#include "platform/windows/command_line.h"
#include "platform/windows/process.h"

namespace tavrin::platform::win {

namespace {

// How long a stop waits for the interrupt's helper: it starts, attaches to
// one console and sends one event.
constexpr DWORD kInterruptHelperWaitMs = 5000;

}  // namespace

void interruptThroughHelper(HANDLE target) {
  const DWORD pid = GetProcessId(target);
  auto job = helperJob();
  const std::wstring self = ownProgramPath();
  if (pid != 0 && job && !self.empty()) {
    std::wstring commandLine = buildCommandLine(self, {kInterruptHelperArg, std::to_wstring(pid)});
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (CreateProcessW(self.c_str(), commandLine.data(), nullptr, nullptr, FALSE,
                       CREATE_SUSPENDED | DETACHED_PROCESS, nullptr, nullptr, &si, &pi)) {
      // Ended (or left to end) before the handles go, whatever happened.
      if (AssignProcessToJobObject(*job, pi.hProcess) && ResumeThread(pi.hThread) != static_cast<DWORD>(-1)) {
        WaitForSingleObject(pi.hProcess, kInterruptHelperWaitMs);
      }
      abandonChild(pi);
    }
  }
}

int runInterruptHelper(const std::vector<std::string>& args) {
  if (args.size() != 2) return 2;
  DWORD pid = 0;
  for (char c : args[1]) {
    if (c < '0' || c > '9' || pid > (0xFFFFFFFFu - 9) / 10) return 2;
    pid = pid * 10 + static_cast<DWORD>(c - '0');
  }
  FreeConsole();
  if (pid == 0 || !AttachConsole(pid)) return 3;
  // The event reaches every process on the console, this one too: it ignores it.
  SetConsoleCtrlHandler(nullptr, TRUE);
  const bool sent = GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0) != 0;
  FreeConsole();
  return sent ? 0 : 4;
}

}  // namespace tavrin::platform::win
