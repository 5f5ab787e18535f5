// Process entry on Windows: the agent runs as a console program or, when the
// Service Control Manager started it, as the TavrinAgent service (see
// service.cpp). A start as the console interrupt's helper or as the install
// step runs that instead.
#include "platform/windows/os_error.h"  // <windows.h> before the other system headers

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "base/log.h"
#include "platform/entry.h"
#include "platform/install_step.h"
#include "platform/windows/command_line.h"
#include "platform/windows/console_interrupt.h"
#include "platform/windows/log_output.h"
#include "platform/windows/stop_control.h"

namespace tavrin::platform {

namespace {

// The C runtime buffers standard error when it is not a console: log lines
// go straight to the handle instead, one write each, as they come.
void stderrLogWriter(std::string_view text) {
  HANDLE h = GetStdHandle(STD_ERROR_HANDLE);
  while (!text.empty()) {
    DWORD written = 0;
    if (!WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) || written == 0) return;
    text.remove_prefix(written);
  }
}

// Log lines on a console go as UTF-16, which shows every character whatever
// the console's code page is.
void consoleLogWriter(std::string_view text) {
  const std::wstring w = win::widen(text);
  DWORD written = 0;
  WriteConsoleW(GetStdHandle(STD_ERROR_HANDLE), w.data(), static_cast<DWORD>(w.size()), &written, nullptr);
}

// A standard handle that names nothing here (a parent passed a value that
// this process never inherited) would name whatever the agent opens first
// under that value, and log lines would go into it. Each such handle, and the
// C runtime's stream on it, becomes the null device, as POSIX daemons open
// /dev/null on a closed descriptor. A handle that names an object stays.
void replaceStaleStandardHandles() {
  const struct {
    DWORD which;
    FILE* stream;
    const char* mode;
  } standard[] = {{STD_INPUT_HANDLE, stdin, "rb"}, {STD_OUTPUT_HANDLE, stdout, "wb"}, {STD_ERROR_HANDLE, stderr, "wb"}};
  for (const auto& s : standard) {
    HANDLE h = GetStdHandle(s.which);
    DWORD flags = 0;
    if (h == nullptr || h == INVALID_HANDLE_VALUE || GetHandleInformation(h, &flags)) continue;
    SetStdHandle(s.which, nullptr);
    // Reopening also sets the standard handle to the stream's new one.
    (void)std::freopen("NUL", s.mode, s.stream);
  }
}

}  // namespace

int runMain(int, char**, const std::function<int(const std::vector<std::string>& args)>& body) {
  replaceStaleStandardHandles();  // before anything is opened
  if (const auto args = win::ownArguments(); !args.empty() && args[0] == win::narrow(win::kInterruptHelperArg)) {
    return win::runInterruptHelper(args);
  }
  // The install step runs as it is: not as a service, and with a log output
  // of its own (platform/install_step.h) instead of the console's queue.
  if (const auto args = win::ownArguments(); isInstallStep(args)) return body(args);
  if (auto rc = win::runAsService(body)) return *rc;
  // Not started by the Service Control Manager (ERROR_FAILED_SERVICE_
  // CONTROLLER_CONNECT): a console program. The arguments come from the
  // wide command line, since argv is in the ANSI code page.
  (void)_setmode(_fileno(stdout), _O_BINARY);  // "\n" stays "\n"
  (void)_setmode(_fileno(stderr), _O_BINARY);
  DWORD mode = 0;
  win::useQueuedLogOutput(GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) ? consoleLogWriter : stderrLogWriter);
  const int rc = body(win::ownArguments());
  win::flushQueuedLogOutput();
  return rc;
}

}  // namespace tavrin::platform
