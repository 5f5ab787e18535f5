// Process entry on Windows: the agent runs as a console program or, when the
// Service Control Manager started it, as the TavrinAgent service. Either way
// its stop requests (console control events, service stop and shutdown)
// cancel the run context registered by StopSignalCapture.
#include "platform/windows/win_util.h"  // <windows.h> before the other system headers

#include <fcntl.h>
#include <io.h>
#include <tlhelp32.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "base/log.h"
#include "platform/install_step.h"
#include "platform/platform.h"
#include "platform/windows/log_output.h"
#include "platform/windows/stop_control.h"

namespace tavrin::platform {

namespace {

// Time a close, logoff or shutdown event waits for the run to finish its
// stop: the children's 5 s grace and the kill, with a margin. The system may
// end the process sooner; it decides.
constexpr auto kCloseWait = std::chrono::seconds(20);
constexpr DWORD kStopWaitHintMs = 15000;
// While the run stops, the stop's progress is reported this often: each
// report advances the checkpoint, so the manager sees a stop that moves.
constexpr auto kStopReportEvery = std::chrono::seconds(2);

struct StopState {
  std::mutex mu;
  std::condition_variable released;
  CancelContext* ctx = nullptr;
  uint64_t releases = 0;       // counts released captures
  bool stopRequested = false;  // a service stop that came before any capture
  bool isService = false;
};

StopState& stopState() {
  static StopState* s = new StopState;  // never destroyed: the handlers may run during exit
  return *s;
}

struct ServiceState {
  std::mutex mu;
  std::condition_variable finishedChanged;
  SERVICE_STATUS_HANDLE handle = nullptr;
  SERVICE_STATUS status{};
  const std::function<int(const std::vector<std::string>&)>* body = nullptr;
  int exitCode = 0;
  bool finished = false;     // the run returned: only STOPPED is left to report
  bool stopped = false;      // STOPPED was reported: nothing more may be
  std::thread stopReporter;  // reports STOP_PENDING until the run returns
};

ServiceState& serviceState() {
  static ServiceState* s = new ServiceState;
  return *s;
}

// Reports the service's state. Nothing follows STOPPED, and a stop that is
// pending is not taken back by a late RUNNING.
void reportServiceStatus(DWORD state, DWORD waitHint, int exitCode = 0) {
  ServiceState& s = serviceState();
  std::lock_guard<std::mutex> lk(s.mu);
  if (!s.handle || s.stopped) return;
  if (state == SERVICE_RUNNING && s.status.dwCurrentState == SERVICE_STOP_PENDING) return;
  s.stopped = state == SERVICE_STOPPED;
  s.status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  const bool pendingBefore = s.status.dwCurrentState == state;
  s.status.dwCurrentState = state;
  // A shutdown first sends PRESHUTDOWN, which leaves the run its whole stop
  // (the system waits for it); SHUTDOWN alone allows only a few seconds.
  s.status.dwControlsAccepted =
      state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN | SERVICE_ACCEPT_PRESHUTDOWN : 0;
  s.status.dwWin32ExitCode = exitCode == 0 ? NO_ERROR : ERROR_SERVICE_SPECIFIC_ERROR;
  s.status.dwServiceSpecificExitCode = static_cast<DWORD>(exitCode);
  const bool pending = state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING;
  s.status.dwCheckPoint = pending ? (pendingBefore ? s.status.dwCheckPoint + 1 : 1) : 0;
  s.status.dwWaitHint = waitHint;
  SetServiceStatus(s.handle, &s.status);
}

// Cancels the registered run, or remembers the stop for the next capture
// when `remember` (a service must not lose a stop that came early).
bool requestStop(bool remember) {
  StopState& s = stopState();
  std::lock_guard<std::mutex> lk(s.mu);
  if (s.ctx) {
    s.ctx->cancel();
    return true;
  }
  if (remember) s.stopRequested = true;
  return remember;
}

DWORD WINAPI serviceHandler(DWORD control, DWORD, LPVOID, LPVOID) { return win::onServiceControl(control); }

std::mutex& serviceLogMutex() {
  static std::mutex* mu = new std::mutex;
  return *mu;
}

// The last ERROR line of the service's log, for the Event Log when the run
// ends in failure.
std::string& lastServiceError() {
  static std::string* line = new std::string;
  return *line;
}

// The service's log file. Also what the tunnel clients write: their lines
// come from the output reader, which may still run while the process exits,
// so nothing here is destroyed at exit.
void appendServiceLog(std::string_view text) {
  std::lock_guard<std::mutex> lk(serviceLogMutex());
  win::appendServiceLogFile(text);
}

// The agent's own lines: the last ERROR among them is kept for the Event Log.
void serviceLogWriter(std::string_view text) {
  appendServiceLog(text);
  if (text.find(" ERROR ") == std::string_view::npos) return;
  std::lock_guard<std::mutex> lk(serviceLogMutex());
  lastServiceError().assign(text);
}

// An error event in the Application log, where an administrator looks first
// when a service does not stay up.
void reportErrorEvent(const std::string& text) {
  HANDLE source = RegisterEventSourceW(nullptr, win::kServiceName);
  if (!source) return;
  const std::wstring w = win::widen(text);
  const wchar_t* strings[] = {w.c_str()};
  ReportEventW(source, EVENTLOG_ERROR_TYPE, 0, 1, nullptr, 1, 0, strings, nullptr);
  DeregisterEventSource(source);
}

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

std::vector<std::string> ownArguments() {
  std::vector<std::string> args = win::commandLineArgs();
  if (!args.empty()) args.erase(args.begin());
  return args;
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

// True when the Service Control Manager (services.exe) started this process.
// Only then is the dispatcher worth a try: elsewhere it fails, but Wine's
// takes ten seconds to say so.
bool startedByServiceManager() {
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return true;  // cannot tell: let the dispatcher decide
  const DWORD self = GetCurrentProcessId();
  DWORD parent = 0;
  std::wstring parentName;
  PROCESSENTRY32W e{};
  e.dwSize = sizeof e;
  for (bool ok = Process32FirstW(snap, &e); ok; ok = Process32NextW(snap, &e)) {
    if (e.th32ProcessID == self) parent = e.th32ParentProcessID;
  }
  e.dwSize = sizeof e;
  for (bool ok = Process32FirstW(snap, &e); ok && parent != 0; ok = Process32NextW(snap, &e)) {
    if (e.th32ProcessID == parent) parentName = e.szExeFile;
  }
  CloseHandle(snap);
  const size_t slash = parentName.find_last_of(L"\\/");
  if (slash != std::wstring::npos) parentName.erase(0, slash + 1);
  return CompareStringOrdinal(parentName.c_str(), -1, L"services.exe", -1, TRUE) == CSTR_EQUAL;
}

void WINAPI serviceMain(DWORD, LPWSTR*) {
  ServiceState& svc = serviceState();
  {
    std::lock_guard<std::mutex> lk(svc.mu);
    svc.handle = RegisterServiceCtrlHandlerExW(win::kServiceName, serviceHandler, nullptr);
    if (!svc.handle) return;
  }
  {
    StopState& s = stopState();
    std::lock_guard<std::mutex> lk(s.mu);
    s.isService = true;
  }
  reportServiceStatus(SERVICE_START_PENDING, 3000);
  // A service's standard error goes nowhere: log lines go to a file, in a
  // folder that must be the agent's own first. When it cannot be made so,
  // no file there is to be trusted: the Event Log says why.
  if (auto secured = win::secureDataDir(win::dataDir()); !secured) {
    reportErrorEvent("TavrinAgent did not start: " + secured.error().message());
    {
      std::lock_guard<std::mutex> lk(svc.mu);
      svc.exitCode = 1;
      svc.finished = true;
    }
    reportServiceStatus(SERVICE_STOPPED, 0, 1);
    return;
  }
  setLogWriter(serviceLogWriter);
  // What the tunnel clients write to standard output and error goes to the
  // same log, line by line; they start in the data folder, not in System32.
  if (auto captured = win::captureServiceOutput(appendServiceLog); !captured) {
    logWarn("tunnel client output is not logged", {attr("error", captured.error())});
  }
  if (const std::string dir = win::dataDir(); !SetCurrentDirectoryW(win::widen(dir).c_str())) {
    const DWORD e = GetLastError();
    logWarn("set working directory failed", {attr("error", win::winError("chdir", dir, e))});
  }
  // The arguments the service was installed with (its command line), not
  // the start parameters the manager passes here. The run reports RUNNING
  // once its settings are accepted (reportRunning); settings it rejects end
  // the start with the run's status as the service's own exit code.
  const int rc = (*svc.body)(ownArguments());
  std::thread reporter;
  {
    std::lock_guard<std::mutex> lk(svc.mu);
    svc.exitCode = rc;
    svc.finished = true;
    reporter = std::move(svc.stopReporter);
  }
  svc.finishedChanged.notify_all();
  if (reporter.joinable()) reporter.join();
  if (rc != 0) {
    std::string line;
    {
      std::lock_guard<std::mutex> lk(serviceLogMutex());
      line = lastServiceError();
    }
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    reportErrorEvent("TavrinAgent stopped with status " + std::to_string(rc) +
                     (line.empty() ? std::string() : ": " + line) + " (log: " + win::dataDir() +
                     "\\tavrin-agent.log)");
  }
  reportServiceStatus(SERVICE_STOPPED, 0, rc);
}

// Reports STOP_PENDING with an advancing checkpoint until the run returns.
void reportStopProgress() {
  ServiceState& s = serviceState();
  for (;;) {
    reportServiceStatus(SERVICE_STOP_PENDING, kStopWaitHintMs);
    std::unique_lock<std::mutex> lk(s.mu);
    if (s.finishedChanged.wait_for(lk, kStopReportEvery, [&s] { return s.finished; })) return;
  }
}

}  // namespace

namespace win {

BOOL WINAPI onConsoleControl(DWORD type) {
  StopState& s = stopState();
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      // Unhandled while no run is registered: the default handler ends the
      // process, as the signal would elsewhere.
      return requestStop(false) ? TRUE : FALSE;
    case CTRL_LOGOFF_EVENT: {
      std::lock_guard<std::mutex> lk(s.mu);
      // A service outlives the user's session.
      if (s.isService) return TRUE;
    }
      [[fallthrough]];
    case CTRL_CLOSE_EVENT:
    case CTRL_SHUTDOWN_EVENT: {
      if (!requestStop(false)) return FALSE;
      // The system ends the process as soon as this returns: hold it until
      // the run has stopped its children and released the capture.
      std::unique_lock<std::mutex> lk(s.mu);
      const uint64_t seen = s.releases;
      s.released.wait_for(lk, kCloseWait, [&] { return s.releases != seen || !s.ctx; });
      return TRUE;
    }
    default:
      return FALSE;
  }
}

DWORD onServiceControl(DWORD control) {
  switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_PRESHUTDOWN:
    case SERVICE_CONTROL_SHUTDOWN: {
      ServiceState& svc = serviceState();
      {
        std::lock_guard<std::mutex> lk(svc.mu);
        if (svc.handle && !svc.finished && !svc.stopReporter.joinable()) {
          try {
            svc.stopReporter = std::thread(reportStopProgress);
          } catch (const std::exception&) {
            // No thread to be had: the one report below must do.
          }
        }
      }
      reportServiceStatus(SERVICE_STOP_PENDING, kStopWaitHintMs);
      requestStop(true);
      return NO_ERROR;
    }
    case SERVICE_CONTROL_INTERROGATE:
      return NO_ERROR;
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

// appendRotatingLog lives with the other file code, in files.cpp.

}  // namespace win

int runMain(int, char**, const std::function<int(const std::vector<std::string>& args)>& body) {
  replaceStaleStandardHandles();  // before anything is opened
  if (const auto args = ownArguments(); !args.empty() && args[0] == win::narrow(win::kInterruptHelperArg)) {
    return win::runInterruptHelper(args);
  }
  // The install step runs as it is: not as a service, and with a log output
  // of its own (platform/install_step.h) instead of the console's queue.
  if (const auto args = ownArguments(); isInstallStep(args)) return body(args);
  ServiceState& svc = serviceState();
  svc.body = &body;
  static SERVICE_TABLE_ENTRYW table[] = {
      {const_cast<LPWSTR>(win::kServiceName), serviceMain},
      {nullptr, nullptr},
  };
  if (startedByServiceManager() && StartServiceCtrlDispatcherW(table)) {
    std::lock_guard<std::mutex> lk(svc.mu);
    return svc.exitCode;
  }
  // Not started by the Service Control Manager (ERROR_FAILED_SERVICE_
  // CONTROLLER_CONNECT): a console program. The arguments come from the
  // wide command line, since argv is in the ANSI code page.
  (void)_setmode(_fileno(stdout), _O_BINARY);  // "\n" stays "\n"
  (void)_setmode(_fileno(stderr), _O_BINARY);
  DWORD mode = 0;
  win::useQueuedLogOutput(GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) ? consoleLogWriter : stderrLogWriter);
  const int rc = body(ownArguments());
  win::flushQueuedLogOutput();
  return rc;
}

void blockStopSignals() {}

void reportRunning() { reportServiceStatus(SERVICE_RUNNING, 0); }

struct StopSignalCapture::Impl {};

StopSignalCapture::StopSignalCapture(CancelContext& ctx) : impl_(nullptr) {
  // Registered once and never removed: removing it while a close event is
  // held in it could wait on the same console lock the event holds.
  static const bool registered = SetConsoleCtrlHandler(win::onConsoleControl, TRUE) != 0;
  (void)registered;
  StopState& s = stopState();
  std::lock_guard<std::mutex> lk(s.mu);
  s.ctx = &ctx;
  if (s.stopRequested) {
    s.stopRequested = false;
    ctx.cancel();
  }
}

Result<void> StopSignalCapture::started() const { return {}; }

StopSignalCapture::~StopSignalCapture() {
  StopState& s = stopState();
  std::lock_guard<std::mutex> lk(s.mu);
  s.ctx = nullptr;
  ++s.releases;
  s.released.notify_all();
}

}  // namespace tavrin::platform
