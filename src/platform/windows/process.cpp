// Child processes on Windows: CreateProcessW, a job that ends every child
// with the agent, wait and terminate; the console interrupt goes through a
// helper (console_interrupt.cpp).
//
// A handle's token is a serial into a registry of process handles. The
// process handle stays open (so its id cannot be reused) until waitProcess
// has seen the end; it is closed and unlisted under the registry's lock, and
// killProcess terminates only while it finds the serial listed, under the
// same lock. So a kill never reaches a process that took the id later.
//
// A watched process needs no thread of its own: one waiting thread
// (process_waiter.cpp) waits on the handles of all of them at once.
#include "platform/windows/os_error.h"  // <windows.h> before the other system headers

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "platform/portable.h"
#include "platform/process.h"
#include "platform/process_access.h"
#include "platform/windows/command_line.h"
#include "platform/windows/console_interrupt.h"
#include "platform/windows/process.h"
#include "platform/windows/process_waiter.h"

namespace tavrin::platform {

namespace {

using win::narrow;
using win::widen;

// The exit status TerminateProcess gives a client the agent kills.
constexpr DWORD kKilledExitCode = 1;

struct LiveProcess {
  HANDLE handle = nullptr;  // open until waitProcess has seen the end
  bool killed = false;      // ended by killProcess, not by itself
};

// Listed processes by serial.
using Registry = portable::ProcessRegistry<intptr_t, LiveProcess>;
Registry& registry() { return Registry::instance(); }

// Every child's job, made under the registry's lock; never closed while the
// agent lives.
HANDLE theJob = nullptr;

bool hasDirectoryPart(std::string_view p) {
  return p.find_first_of("/\\") != std::string_view::npos || (p.size() >= 2 && p[1] == ':');
}

bool isAbsolute(std::string_view p) {
  if (p.size() >= 3 && p[1] == ':' && (p[2] == '\\' || p[2] == '/')) return true;
  return p.size() >= 2 && (p[0] == '\\' || p[0] == '/') && (p[1] == '\\' || p[1] == '/');
}

bool isRegularFile(const std::wstring& path) {
  const DWORD a = GetFileAttributesW(path.c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// The names to try for `base`: with ".exe" added first when its last
// element has no extension.
std::vector<std::wstring> candidates(const std::wstring& base) {
  const size_t lastSep = base.find_last_of(L"/\\:");
  const size_t dot = base.find_last_of(L'.');
  const bool hasExt = dot != std::wstring::npos && (lastSep == std::wstring::npos || dot > lastSep);
  if (hasExt) return {base};
  return {base + L".exe", base};
}

// A PATH element as written, without the quotes around one.
std::wstring unquoted(const std::wstring& dir) {
  if (dir.size() >= 2 && dir.front() == L'"' && dir.back() == L'"') return dir.substr(1, dir.size() - 2);
  return dir;
}

// The program's path as the system will run it: as given when it has a
// directory part, otherwise the first match along PATH.
Result<std::wstring> resolveProgram(const std::string& program) {
  const std::wstring wprog = widen(program);
  if (hasDirectoryPart(program)) {
    for (const auto& c : candidates(wprog)) {
      if (isRegularFile(c)) return c;
    }
    return wprog;  // CreateProcessW tells what is wrong with it
  }
  std::wstring searchPath;
  if (const DWORD n = GetEnvironmentVariableW(L"PATH", nullptr, 0); n > 0) {
    searchPath.resize(n);
    searchPath.resize(GetEnvironmentVariableW(L"PATH", searchPath.data(), n));
  }
  return portable::searchPath(
      program, searchPath, L';', "%PATH%", ERROR_FILE_NOT_FOUND,
      [&wprog](const std::wstring& element) -> std::optional<std::wstring> {
        const std::wstring dir = unquoted(element);
        if (dir.empty()) return std::nullopt;
        const wchar_t last = dir.back();
        const std::wstring base = (last == L'\\' || last == L'/') ? dir + wprog : dir + L"\\" + wprog;
        for (const auto& c : candidates(base)) {
          if (isRegularFile(c)) return c;
        }
        return std::nullopt;
      },
      [](const std::wstring& element) { return isAbsolute(narrow(unquoted(element))); });
}

// Inheritable handles for one child, closed when the start is over.
struct ChildStdio {
  HANDLE in = nullptr, out = nullptr, err = nullptr;
  std::vector<HANDLE> owned;

  ~ChildStdio() {
    for (HANDLE h : owned) CloseHandle(h);
  }

  HANDLE own(HANDLE h) {
    owned.push_back(h);
    return h;
  }

  // The null device, opened inheritable.
  HANDLE nul() {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE h = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                           OPEN_EXISTING, 0, nullptr);
    return h == INVALID_HANDLE_VALUE ? nullptr : own(h);
  }

  // An inheritable copy of one of the agent's standard handles; the null
  // device when the agent has none (a service) or it cannot be copied.
  HANDLE copyOf(DWORD which) {
    HANDLE self = GetStdHandle(which);
    HANDLE dup = nullptr;
    if (self && self != INVALID_HANDLE_VALUE &&
        DuplicateHandle(GetCurrentProcess(), self, GetCurrentProcess(), &dup, 0, TRUE, DUPLICATE_SAME_ACCESS)) {
      return own(dup);
    }
    return nul();
  }
};

struct AttributeList {
  std::unique_ptr<unsigned char[]> buf;
  LPPROC_THREAD_ATTRIBUTE_LIST list = nullptr;
  ~AttributeList() {
    if (list) DeleteProcThreadAttributeList(list);
  }
};

// The open handle of a listed process.
Result<HANDLE> listedHandle(intptr_t serial) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lk(r.mu);
  auto it = r.live.find(serial);
  if (it == r.live.end()) return fail("wait: process already waited for");
  return it->second.handle;
}

}  // namespace

namespace win {

Result<HANDLE> childJob() {
  Registry& r = registry();
  std::lock_guard<std::mutex> lk(r.mu);
  if (theJob) return theJob;
  HANDLE job = CreateJobObjectW(nullptr, nullptr);
  if (!job) return fail(win::winError("create job", GetLastError()));
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  // A child that crashes ends at once instead of waiting on an error dialog
  // (or Windows Error Reporting) that nobody will see.
  limits.BasicLimitInformation.LimitFlags =
      JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_DIE_ON_UNHANDLED_EXCEPTION;
  if (!SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
    const DWORD e = GetLastError();
    CloseHandle(job);
    return fail(win::winError("set job limits", e));
  }
  theJob = job;
  return job;
}

void abandonChild(const PROCESS_INFORMATION& pi) {
  TerminateProcess(pi.hProcess, 1);
  WaitForSingleObject(pi.hProcess, INFINITE);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
}

Result<void> finishEnded(intptr_t serial, HANDLE h) {
  Registry& r = registry();
  DWORD code = 0;
  const bool gotCode = GetExitCodeProcess(h, &code);
  const DWORD codeErr = gotCode ? 0 : GetLastError();
  bool killed = false;
  {
    std::lock_guard<std::mutex> lk(r.mu);
    auto it = r.live.find(serial);
    killed = it->second.killed;
    r.live.erase(it);
    CloseHandle(h);
  }
  if (!gotCode) return fail(win::winError("wait", codeErr));
  // A process the agent terminated reads as killed, as on POSIX, not as an
  // exit status of its own (TerminateProcess sets 1).
  if (killed && code == kKilledExitCode) return fail("signal: killed");
  if (code == 0) return {};
  return fail("exit status " + std::to_string(static_cast<unsigned long>(code)));
}

}  // namespace win

// The whole start happens here: CreateProcess returns once the program is
// loaded, and the child is in the job before it runs.
Result<ProcessStart> beginProcess(const std::string& program, const std::vector<std::string>& args,
                                  const std::vector<std::string>& dropEnv) {
  auto resolved = resolveProgram(program);
  if (!resolved) return fail(resolved.error());
  const std::wstring& path = *resolved;
  const std::string pathText = narrow(path);
  auto startError = [&pathText](DWORD e) { return win::winError("fork/exec " + pathText, e); };

  auto job = win::childJob();
  if (!job) return fail(job.error());

  std::vector<std::wstring> wargs;
  wargs.reserve(args.size());
  for (const auto& a : args) wargs.push_back(widen(a));
  std::wstring commandLine = win::buildCommandLine(path, wargs);

  std::vector<std::wstring> drop;
  for (const auto& d : dropEnv) drop.push_back(widen(d));
  LPWCH env = GetEnvironmentStringsW();
  std::wstring block = win::environmentWithout(env, drop);
  if (env) FreeEnvironmentStringsW(env);

  // Standard input from the null device, output and error the agent's own;
  // the child inherits exactly these three handles and nothing else the
  // agent holds (sockets of the HTTP client are inheritable by default).
  ChildStdio stdio;
  stdio.in = stdio.nul();
  stdio.out = stdio.copyOf(STD_OUTPUT_HANDLE);
  stdio.err = stdio.copyOf(STD_ERROR_HANDLE);
  if (!stdio.in || !stdio.out || !stdio.err) return fail(startError(GetLastError()));
  HANDLE inherit[3] = {stdio.in, stdio.out, stdio.err};

  AttributeList attrs;
  SIZE_T attrSize = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &attrSize);
  attrs.buf.reset(new unsigned char[attrSize]);
  auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrs.buf.get());
  if (!InitializeProcThreadAttributeList(list, 1, 0, &attrSize)) return fail(startError(GetLastError()));
  attrs.list = list;
  if (!UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit, sizeof inherit, nullptr,
                                 nullptr)) {
    return fail(startError(GetLastError()));
  }

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = stdio.in;
  si.StartupInfo.hStdOutput = stdio.out;
  si.StartupInfo.hStdError = stdio.err;
  si.lpAttributeList = list;

  // Suspended until it is in the job, so that not one instruction of it runs
  // outside. No console of its own window and none of the agent's: a
  // console's Ctrl-C or close reaches the agent only, which stops the
  // children itself.
  const DWORD flags = CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT | CREATE_NO_WINDOW;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(path.c_str(), commandLine.data(), nullptr, nullptr, TRUE, flags, block.data(), nullptr,
                      &si.StartupInfo, &pi)) {
    return fail(startError(GetLastError()));
  }
  if (!AssignProcessToJobObject(*job, pi.hProcess)) {
    const DWORD e = GetLastError();
    win::abandonChild(pi);
    return fail(win::winError("assign " + pathText + " to the agent's job", e));
  }
  if (ResumeThread(pi.hThread) == static_cast<DWORD>(-1)) {
    const DWORD e = GetLastError();
    win::abandonChild(pi);
    return fail(startError(e));
  }
  CloseHandle(pi.hThread);

  Registry& r = registry();
  std::lock_guard<std::mutex> lk(r.mu);
  const intptr_t serial = r.nextSerial++;
  r.live[serial] = LiveProcess{pi.hProcess, false};
  return ProcessAccess::makeStart(static_cast<intptr_t>(pi.dwProcessId), serial, pathText);
}

Result<ProcessHandle> finishStart(ProcessStart& s) {
  if (!s.pending()) return fail("exec: not started");
  ProcessHandle h = ProcessAccess::make(ProcessAccess::id(s), ProcessAccess::token(s));
  ProcessAccess::clear(s);
  return h;
}

Result<void> waitProcess(ProcessHandle& p) {
  if (!p.started()) return fail("exec: not started");
  auto h = listedHandle(ProcessAccess::token(p));
  if (!h) return fail(h.error());
  // The handle stays listed (and open) while we wait: only the one who has
  // seen the end closes it.
  if (WaitForSingleObject(*h, INFINITE) != WAIT_OBJECT_0) return fail(win::winError("wait", GetLastError()));
  return win::finishEnded(ProcessAccess::token(p), *h);
}

Result<void> watchProcess(const ProcessHandle& p, std::function<void(Result<void>)> onEnd) {
  if (!p.started()) return fail("exec: not started");
  auto h = listedHandle(ProcessAccess::token(p));
  if (!h) return fail(h.error());
  return win::watchOnWaiter(p, *h, std::move(onEnd));
}

// The interrupt goes through a helper (see kInterruptHelperArg): the agent's
// own program, without a console, in the children's job, given at most
// kInterruptHelperWait. Until it ends the agent holds a handle of the client,
// so that the id it attaches to cannot pass to another process meanwhile.
void interruptProcess(const ProcessHandle& p) {
  if (!p.started()) return;
  HANDLE target = nullptr;
  {
    Registry& r = registry();
    std::lock_guard<std::mutex> lk(r.mu);
    auto it = r.live.find(ProcessAccess::token(p));
    if (it == r.live.end()) return;
    if (!DuplicateHandle(GetCurrentProcess(), it->second.handle, GetCurrentProcess(), &target,
                         SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, 0)) {
      return;
    }
  }
  win::interruptThroughHelper(target);
  CloseHandle(target);
}

void killProcess(const ProcessHandle& p) {
  if (!p.started()) return;
  Registry& r = registry();
  std::lock_guard<std::mutex> lk(r.mu);
  auto it = r.live.find(ProcessAccess::token(p));
  if (it == r.live.end()) return;
  // The result is not checked: the wait result decides. A process that was
  // ending anyway keeps its own status.
  if (TerminateProcess(it->second.handle, kKilledExitCode)) it->second.killed = true;
}

// Every descendant of a client is in the children's job, which allows no
// breakaway, and ends with the agent at the latest.
std::string describeProcessGroups(const std::vector<ProcessHandle>&) { return {}; }
void endRecordedProcessGroups(std::string_view) {}
void adoptOrphans() {}
void interruptStrays() {}
void endStrays(std::chrono::steady_clock::time_point) {}

}  // namespace tavrin::platform
