// The operating system's part of the install step (core/install.cpp), which
// an installer (the MSI, the install scripts) runs as an administrator or
// SYSTEM once the service is registered and before it starts: the step's log
// output, the data folder made the agent's own, the token from standard
// input, and the service options that an MSI cannot express: a quoted
// program path, the virtual account and its SID, bounded recovery, the
// preshutdown time and the description. Before a removal it waits for the
// service to stop.
#include "platform/windows/win_util.h"  // <windows.h> before the other system headers

#include <winsvc.h>

#include <string>
#include <vector>

#include "base/log.h"
#include "platform/install_step.h"
#include "platform/windows/stop_control.h"

namespace tavrin::platform {

namespace {

// The agent's own stop takes its children's 5 s grace and the kill at most.
constexpr ULONGLONG kStopWaitMs = 60 * 1000;

constexpr wchar_t kServiceAccount[] = L"NT SERVICE\\TavrinAgent";
constexpr wchar_t kDescription[] = L"Connects this computer to the Tavrin service and runs its tunnels.";
// The agent stops its tunnel clients within their 5 s grace and the kill;
// a shutdown waits this long for the whole stop.
constexpr DWORD kPreshutdownMs = 20000;
// Recovery: restart 30 s after every failure, without end (the last action
// repeats for every later failure), so that a passing fault never leaves
// the machine offline for good; a settings error costs one attempt per 30 s.
// A day without failure starts the count again.
constexpr DWORD kFailureResetSeconds = 24 * 60 * 60;

bool logToFile = false;

void installLogWriter(std::string_view text) {
  HANDLE h = GetStdHandle(STD_ERROR_HANDLE);
  std::string_view rest = text;
  while (h && h != INVALID_HANDLE_VALUE && !rest.empty()) {
    DWORD written = 0;
    if (!WriteFile(h, rest.data(), static_cast<DWORD>(rest.size()), &written, nullptr) || written == 0) break;
    rest.remove_prefix(written);
  }
  if (logToFile) win::appendServiceLogFile(text);
}

struct ServiceHandle {
  SC_HANDLE h = nullptr;
  ~ServiceHandle() {
    if (h) CloseServiceHandle(h);
  }
};

bool sameText(std::wstring_view a, std::wstring_view b) {
  return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()), TRUE) ==
         CSTR_EQUAL;
}

// The service's command line with its program quoted. An unquoted path with
// a space ("C:\Program Files\...") lets the manager try "C:\Program.exe"
// first. The program must be this one; its arguments stay as they are.
Result<std::wstring> quotedCommandLine(const std::wstring& current) {
  if (!current.empty() && current.front() == L'"') return current;
  const std::wstring self = win::ownProgramPath();
  if (self.empty()) return fail(win::winError("GetModuleFileName", GetLastError()));
  if (current.size() < self.size() || !sameText(std::wstring_view(current).substr(0, self.size()), self) ||
      (current.size() > self.size() && current[self.size()] != L' ')) {
    return fail("the service " + win::narrow(win::kServiceName) + " runs " + win::narrow(current) +
                ", not this program (" + win::narrow(self) + ")");
  }
  return L"\"" + self + L"\"" + current.substr(self.size());
}

// A system without the option (ERROR_INVALID_LEVEL: Wine, for some) is
// warned about and passed over; every other failure fails the install.
Result<void> changeConfig2(SC_HANDLE service, DWORD level, void* info, const char* what) {
  if (ChangeServiceConfig2W(service, level, info)) return {};
  const DWORD e = GetLastError();
  if (e == ERROR_INVALID_LEVEL) {
    logWarn(std::string("install: this system does not support the service's ") + what);
    return {};
  }
  return fail(win::winError(std::string("set the service's ") + what, e));
}

}  // namespace

Result<void> configureService() {
  ServiceHandle scm{OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT)};
  if (!scm.h) return fail(win::winError("open the service manager", GetLastError()));
  ServiceHandle svc{OpenServiceW(scm.h, win::kServiceName,
                                 SERVICE_QUERY_CONFIG | SERVICE_CHANGE_CONFIG | SERVICE_START)};
  if (!svc.h) return fail(win::winError("open the service " + win::narrow(win::kServiceName), GetLastError()));

  DWORD needed = 0;
  QueryServiceConfigW(svc.h, nullptr, 0, &needed);
  std::vector<BYTE> buf(needed ? needed : sizeof(QUERY_SERVICE_CONFIGW));
  auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf.data());
  if (!QueryServiceConfigW(svc.h, config, static_cast<DWORD>(buf.size()), &needed)) {
    return fail(win::winError("query the service's configuration", GetLastError()));
  }
  const std::wstring current = config->lpBinaryPathName ? config->lpBinaryPathName : L"";
  auto commandLine = quotedCommandLine(current);
  if (!commandLine) return fail(commandLine.error());
  const bool quote = *commandLine != current;
  const bool account = !config->lpServiceStartName || !sameText(config->lpServiceStartName, kServiceAccount);
  if (quote || account) {
    // A virtual account has no password.
    if (!ChangeServiceConfigW(svc.h, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE,
                              quote ? commandLine->c_str() : nullptr, nullptr, nullptr, nullptr,
                              account ? kServiceAccount : nullptr, account ? L"" : nullptr, nullptr)) {
      return fail(win::winError("change the service's program path and account", GetLastError()));
    }
    if (quote) logInfo("install: quoted the service's program path");
    if (account) logInfo("install: the service runs as its virtual account", {attr("account", win::narrow(kServiceAccount))});
  }

  SERVICE_SID_INFO sid{SERVICE_SID_TYPE_UNRESTRICTED};
  if (auto r = changeConfig2(svc.h, SERVICE_CONFIG_SERVICE_SID_INFO, &sid, "SID type"); !r) return r;

  SC_ACTION actions[] = {
      {SC_ACTION_RESTART, 30 * 1000},
  };
  SERVICE_FAILURE_ACTIONSW failure{};
  failure.dwResetPeriod = kFailureResetSeconds;
  failure.cActions = static_cast<DWORD>(std::size(actions));
  failure.lpsaActions = actions;
  if (auto r = changeConfig2(svc.h, SERVICE_CONFIG_FAILURE_ACTIONS, &failure, "recovery actions"); !r) return r;
  // The same recovery when the agent stops itself with an error status, not
  // only when it crashes.
  SERVICE_FAILURE_ACTIONS_FLAG flag{TRUE};
  if (auto r = changeConfig2(svc.h, SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &flag, "recovery on error exits"); !r) {
    return r;
  }
  SERVICE_PRESHUTDOWN_INFO preshutdown{kPreshutdownMs};
  if (auto r = changeConfig2(svc.h, SERVICE_CONFIG_PRESHUTDOWN_INFO, &preshutdown, "preshutdown timeout"); !r) {
    return r;
  }
  SERVICE_DESCRIPTIONW description{const_cast<LPWSTR>(kDescription)};
  if (auto r = changeConfig2(svc.h, SERVICE_CONFIG_DESCRIPTION, &description, "description"); !r) return r;
  logInfo("install: configured the service",
          {attr("recovery", "restart/30s, repeated"), attr("reset", "1d"),
           attr("preshutdown", "20s")});
  return {};
}

// Before a removal deletes the service: asks it to stop if it still runs and
// waits until it has. A service deleted while it runs stays "marked for
// deletion" until its process ends, and an upgrade that registers it again
// in that time finds the name taken.
Result<void> waitServiceStopped() {
  ServiceHandle scm{OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT)};
  if (!scm.h) return fail(win::winError("open the service manager", GetLastError()));
  ServiceHandle svc{OpenServiceW(scm.h, win::kServiceName, SERVICE_QUERY_STATUS | SERVICE_STOP)};
  if (!svc.h) {
    const DWORD e = GetLastError();
    if (e == ERROR_SERVICE_DOES_NOT_EXIST) return {};
    return fail(win::winError("open the service " + win::narrow(win::kServiceName), e));
  }
  const ULONGLONG deadline = GetTickCount64() + kStopWaitMs;
  bool asked = false;
  for (;;) {
    SERVICE_STATUS status{};
    if (!QueryServiceStatus(svc.h, &status)) return fail(win::winError("query the service", GetLastError()));
    if (status.dwCurrentState == SERVICE_STOPPED) {
      logInfo("install: the service has stopped");
      return {};
    }
    if (!asked && status.dwCurrentState != SERVICE_STOP_PENDING) {
      SERVICE_STATUS ignored{};
      (void)ControlService(svc.h, SERVICE_CONTROL_STOP, &ignored);
      asked = true;
    }
    if (GetTickCount64() >= deadline) return fail("the service did not stop within 60 s");
    Sleep(200);
  }
}

bool isInstallStep(const std::vector<std::string>& args) {
  return !args.empty() && args[0] == win::narrow(win::kInstallStepArg);
}

void useInstallLogOutput(bool alsoToLogFile) {
  logToFile = alsoToLogFile;
  setLogWriter(installLogWriter);
}

Result<void> makeDataFolderOwn(const std::string& dir) { return win::secureDataDir(dir); }

Result<std::string> readStandardInput(size_t limit) {
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  if (!in || in == INVALID_HANDLE_VALUE) return fail("read standard input: there is none");
  std::string out;
  char buf[4096];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(in, buf, sizeof buf, &n, nullptr)) {
      const DWORD e = GetLastError();
      if (e == ERROR_BROKEN_PIPE) break;  // the writer is done
      return fail(win::winError("read standard input", e));
    }
    if (n == 0) break;
    out.append(buf, n);
    if (out.size() > limit) return fail("read standard input: more than " + std::to_string(limit) + " bytes");
  }
  return out;
}

}  // namespace tavrin::platform
