// The agent as the TavrinAgent service: started by the Service Control
// Manager, it reports its state to it, takes its stop and shutdown controls
// as stop requests, and logs to a file, since a service has no standard
// error. A run that ends in failure leaves an error in the Event Log.
#include "platform/windows/stop_control.h"  // <windows.h> before the other system headers

#include <tlhelp32.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/log.h"
#include "platform/entry.h"
#include "platform/system.h"
#include "platform/windows/command_line.h"
#include "platform/windows/data_dir.h"
#include "platform/windows/service_log.h"
#include "platform/windows/service_output.h"

namespace tavrin::platform {

namespace {

constexpr DWORD kStopWaitHintMs = 15000;
// While the run stops, the stop's progress is reported this often: each
// report advances the checkpoint, so the manager sees a stop that moves.
constexpr auto kStopReportEvery = std::chrono::seconds(2);

struct ServiceState {
  std::mutex mu;
  std::condition_variable finishedChanged;
  SERVICE_STATUS_HANDLE handle = nullptr;
  SERVICE_STATUS status{};
  const std::function<int(const std::vector<std::string>&)>* body = nullptr;
  int exitCode = 0;
  bool finished = false;     // the run returned: only STOPPED is left to report
  bool stopped = false;      // STOPPED was reported: nothing more may be
  Thread stopReporter;  // reports STOP_PENDING until the run returns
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
      state == SERVICE_RUNNING
          ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN | SERVICE_ACCEPT_PRESHUTDOWN | SERVICE_ACCEPT_PARAMCHANGE
          : 0;
  s.status.dwWin32ExitCode = exitCode == 0 ? NO_ERROR : ERROR_SERVICE_SPECIFIC_ERROR;
  s.status.dwServiceSpecificExitCode = static_cast<DWORD>(exitCode);
  const bool pending = state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING;
  s.status.dwCheckPoint = pending ? (pendingBefore ? s.status.dwCheckPoint + 1 : 1) : 0;
  s.status.dwWaitHint = waitHint;
  SetServiceStatus(s.handle, &s.status);
}

DWORD WINAPI serviceHandler(DWORD control, DWORD, LPVOID, LPVOID) { return win::onServiceControl(control); }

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
  win::markService();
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
  setLogWriter(win::serviceLogWriter);
  // What the tunnel clients write to standard output and error goes to the
  // same log, line by line; they start in the data folder, not in System32.
  if (auto captured = win::captureServiceOutput(win::appendServiceLog); !captured) {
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
  const int rc = (*svc.body)(win::ownArguments());
  Thread reporter;
  {
    std::lock_guard<std::mutex> lk(svc.mu);
    svc.exitCode = rc;
    svc.finished = true;
    reporter = std::move(svc.stopReporter);
  }
  svc.finishedChanged.notify_all();
  if (reporter.joinable()) reporter.join();
  if (rc != 0) {
    std::string line = win::lastServiceErrorLine();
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

DWORD onServiceControl(DWORD control) {
  switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_PRESHUTDOWN:
    case SERVICE_CONTROL_SHUTDOWN: {
      ServiceState& svc = serviceState();
      {
        std::lock_guard<std::mutex> lk(svc.mu);
        if (svc.handle && !svc.finished && !svc.stopReporter.joinable()) {
          // No thread to be had: the one report below must do.
          if (auto t = Thread::start("the stop reporter", reportStopProgress)) svc.stopReporter = std::move(*t);
        }
      }
      reportServiceStatus(SERVICE_STOP_PENDING, kStopWaitHintMs);
      requestStop(true);
      return NO_ERROR;
    }
    case SERVICE_CONTROL_PARAMCHANGE:
      // `sc control TavrinAgent paramchange`: a round now.
      requestRefresh();
      return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
      return NO_ERROR;
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

std::optional<int> runAsService(const std::function<int(const std::vector<std::string>& args)>& body) {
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
  return std::nullopt;
}

}  // namespace win

void reportRunning() { reportServiceStatus(SERVICE_RUNNING, 0); }

}  // namespace tavrin::platform
