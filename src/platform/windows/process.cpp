// Child processes on Windows: CreateProcessW, a job of its own for each
// child, wait and terminate; the console interrupt goes through a helper
// (console_interrupt.cpp).
//
// A child's job holds everything the child starts, at any depth, whatever
// the flags of those starts: the job allows no breakaway (a start with
// CREATE_BREAKAWAY_FROM_JOB is refused with access denied), and a process
// without a console (DETACHED_PROCESS, `start /b`) or with one of its own is
// still in it. The job is the child's process group: the kill terminates the
// whole job, the child counts as ended only once its job is empty (what
// outlives it gets the grace, then the job's kill), and the agent holds the
// job's only handle, with kill-on-close, so that its own end, however it
// ends, ends them all.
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

#include <algorithm>
#include <chrono>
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

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The exit status TerminateJobObject gives a client the agent kills.
constexpr DWORD kKilledExitCode = 1;

// What is left in a client's job once the client has ended: the same grace
// as a stop of the client, then as long again for the job's kill to land.
constexpr auto kJobGrace = 5s;
constexpr auto kJobKillWait = 5s;

struct LiveProcess {
  HANDLE handle = nullptr;  // open until waitProcess has seen the end
  HANDLE job = nullptr;     // the child's own job; closed with the handle
  bool killed = false;      // ended by killProcess, not by itself
};

// Listed processes by serial.
using Registry = portable::ProcessRegistry<intptr_t, LiveProcess>;
Registry& registry() { return Registry::instance(); }

// The interrupt helpers' job, made under the registry's lock; never closed
// while the agent lives.
HANDLE theHelperJob = nullptr;

// A job that kills what it holds when its last handle goes. A child that
// crashes ends at once instead of waiting on an error dialog (or Windows
// Error Reporting) that nobody will see. Neither breakaway limit is set:
// nothing in the job can leave it.
Result<HANDLE> makeJob() {
  HANDLE job = CreateJobObjectW(nullptr, nullptr);
  if (!job) return fail(win::winError("create job", GetLastError()));
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags =
      JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_DIE_ON_UNHANDLED_EXCEPTION;
  if (!SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
    const DWORD e = GetLastError();
    CloseHandle(job);
    return fail(win::winError("set job limits", e));
  }
  return job;
}

// How many processes still run in `job`; nullopt when the job cannot be
// asked.
std::optional<DWORD> activeInJob(HANDLE job) {
  JOBOBJECT_BASIC_ACCOUNTING_INFORMATION info{};
  if (!QueryInformationJobObject(job, JobObjectBasicAccountingInformation, &info, sizeof info, nullptr)) {
    return std::nullopt;
  }
  return info.ActiveProcesses;
}

// Waits, with a growing pause, until `job` is empty; false when `limit`
// passed first or the job cannot be asked.
bool waitJobEmpty(HANDLE job, Clock::duration limit) {
  const auto deadline = Clock::now() + limit;
  Clock::duration pause = 10ms;
  for (;;) {
    const auto active = activeInJob(job);
    if (!active) return false;
    if (*active == 0) return true;
    const auto now = Clock::now();
    if (now >= deadline) return false;
    Sleep(static_cast<DWORD>(std::chrono::ceil<std::chrono::milliseconds>(std::min(pause, deadline - now)).count()));
    pause = std::min<Clock::duration>(pause * 2, 200ms);
  }
}

// The job of a listed process; null when it is no longer listed.
HANDLE listedJob(intptr_t serial) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lk(r.mu);
  auto it = r.live.find(serial);
  return it == r.live.end() ? nullptr : it->second.job;
}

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

  // Standard input from the null device, output and error the agent's own;
  // false (GetLastError telling why) when one cannot be had.
  bool open() {
    in = nul();
    out = copyOf(STD_OUTPUT_HANDLE);
    err = copyOf(STD_ERROR_HANDLE);
    return in && out && err;
  }
};

// A child's start attributes: the list of the only handles it inherits.
struct AttributeList {
  std::unique_ptr<unsigned char[]> buf;
  LPPROC_THREAD_ATTRIBUTE_LIST list = nullptr;
  HANDLE inherit[3] = {};  // read by CreateProcessW: lives as long as the list
  ~AttributeList() {
    if (list) DeleteProcThreadAttributeList(list);
  }

  // Makes the list name the three standard handles of `stdio`; false
  // (GetLastError telling why) when it cannot be made.
  bool inheritOnly(const ChildStdio& stdio) {
    inherit[0] = stdio.in;
    inherit[1] = stdio.out;
    inherit[2] = stdio.err;
    SIZE_T attrSize = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &attrSize);
    buf.reset(new unsigned char[attrSize]);
    auto* made = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buf.get());
    if (!InitializeProcThreadAttributeList(made, 1, 0, &attrSize)) return false;
    list = made;
    return UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit, sizeof inherit, nullptr,
                                     nullptr);
  }
};

// The command line the child is given: its path, then each argument quoted
// as the C runtime reads it back.
std::wstring commandLineOf(const std::wstring& path, const std::vector<std::string>& args) {
  std::vector<std::wstring> wargs;
  wargs.reserve(args.size());
  for (const auto& a : args) wargs.push_back(widen(a));
  return win::buildCommandLine(path, wargs);
}

// The agent's environment block without the variables named in `dropEnv`.
std::wstring childEnvironment(const std::vector<std::string>& dropEnv) {
  std::vector<std::wstring> drop;
  for (const auto& d : dropEnv) drop.push_back(widen(d));
  LPWCH env = GetEnvironmentStringsW();
  std::wstring block = win::environmentWithout(env, drop);
  if (env) FreeEnvironmentStringsW(env);
  return block;
}

// A start that failed: "fork/exec PATH: reason".
Error startError(const std::string& pathText, DWORD e) { return win::winError("fork/exec " + pathText, e); }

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

Result<HANDLE> helperJob() {
  Registry& r = registry();
  std::lock_guard<std::mutex> lk(r.mu);
  if (theHelperJob) return theHelperJob;
  auto job = makeJob();
  if (job) theHelperJob = *job;
  return job;
}

bool othersRunInJob(intptr_t serial) {
  HANDLE job = listedJob(serial);
  if (!job) return false;
  const auto active = activeInJob(job);
  return !active || *active > 0;
}

void abandonChild(const PROCESS_INFORMATION& pi) {
  TerminateProcess(pi.hProcess, 1);
  WaitForSingleObject(pi.hProcess, INFINITE);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
}

Result<void> finishEnded(intptr_t serial, HANDLE h) {
  // The job stays listed (and open) until the rest of it is gone: a stop's
  // kill meanwhile still reaches it.
  if (HANDLE job = listedJob(serial); job && !waitJobEmpty(job, kJobGrace)) {
    TerminateJobObject(job, kKilledExitCode);
    (void)waitJobEmpty(job, kJobKillWait);
  }
  Registry& r = registry();
  DWORD code = 0;
  const bool gotCode = GetExitCodeProcess(h, &code);
  const DWORD codeErr = gotCode ? 0 : GetLastError();
  bool killed = false;
  {
    std::lock_guard<std::mutex> lk(r.mu);
    auto it = r.live.find(serial);
    killed = it->second.killed;
    // The last handle of the job: whatever might still be in it ends now.
    if (it->second.job) CloseHandle(it->second.job);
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

namespace {

// Starts the child suspended, puts it in `job`, then lets it run, so that
// not one instruction of it runs outside. No console of its own window and
// none of the agent's: a console's Ctrl-C or close reaches the agent only,
// which stops the children itself. The thread's handle is closed.
Result<PROCESS_INFORMATION> createInJob(const std::wstring& path, std::wstring& commandLine, std::wstring& block,
                                        const ChildStdio& stdio, const AttributeList& attrs, HANDLE job,
                                        const std::string& pathText) {
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = stdio.in;
  si.StartupInfo.hStdOutput = stdio.out;
  si.StartupInfo.hStdError = stdio.err;
  si.lpAttributeList = attrs.list;

  const DWORD flags = CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT | CREATE_NO_WINDOW;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(path.c_str(), commandLine.data(), nullptr, nullptr, TRUE, flags, block.data(), nullptr,
                      &si.StartupInfo, &pi)) {
    return fail(startError(pathText, GetLastError()));
  }
  if (!AssignProcessToJobObject(job, pi.hProcess)) {
    const DWORD e = GetLastError();
    win::abandonChild(pi);
    return fail(win::winError("assign " + pathText + " to its job", e));
  }
  if (ResumeThread(pi.hThread) == static_cast<DWORD>(-1)) {
    const DWORD e = GetLastError();
    win::abandonChild(pi);
    return fail(startError(pathText, e));
  }
  CloseHandle(pi.hThread);
  return pi;
}

// Lists the started child with its job, which the registry owns from now on.
ProcessStart listStarted(const PROCESS_INFORMATION& pi, HANDLE job, const std::string& pathText) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lk(r.mu);
  const intptr_t serial = r.nextSerial++;
  r.live[serial] = LiveProcess{pi.hProcess, job, false};
  return ProcessAccess::makeStart(static_cast<intptr_t>(pi.dwProcessId), serial, pathText);
}

}  // namespace

// The whole start happens here: CreateProcess returns once the program is
// loaded, and the child is in its job before it runs.
Result<ProcessStart> beginProcess(const std::string& program, const std::vector<std::string>& args,
                                  const std::vector<std::string>& dropEnv) {
  auto resolved = resolveProgram(program);
  if (!resolved) return fail(resolved.error());
  const std::wstring& path = *resolved;
  const std::string pathText = narrow(path);

  auto job = makeJob();
  if (!job) return fail(job.error());
  // Closed on every way out but the one where the registry takes it.
  std::unique_ptr<void, decltype(&CloseHandle)> jobOwner(*job, &CloseHandle);

  std::wstring commandLine = commandLineOf(path, args);
  std::wstring block = childEnvironment(dropEnv);

  // The child inherits exactly its three standard handles and nothing else
  // the agent holds (sockets of the HTTP client are inheritable by default).
  ChildStdio stdio;
  if (!stdio.open()) return fail(startError(pathText, GetLastError()));
  AttributeList attrs;
  if (!attrs.inheritOnly(stdio)) return fail(startError(pathText, GetLastError()));

  auto pi = createInJob(path, commandLine, block, stdio, attrs, *job, pathText);
  if (!pi) return fail(pi.error());
  return listStarted(*pi, jobOwner.release(), pathText);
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
// own program, without a console, in the helpers' job, given at most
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
  // The whole job: the client and everything it started. The result is not
  // checked: the wait result decides. A client that had ended already (only
  // the rest of its job was left) keeps its own status.
  const bool running = WaitForSingleObject(it->second.handle, 0) == WAIT_TIMEOUT;
  if (TerminateJobObject(it->second.job, kKilledExitCode) && running) it->second.killed = true;
}

// Every descendant of a client is in the client's job, which allows no
// breakaway: the client's own stop reaches it, and nothing is left over.
std::string describeProcessGroups(const std::vector<ProcessHandle>&) { return {}; }
void endRecordedProcessGroups(std::string_view) {}
void adoptOrphans() {}
void interruptStrays() {}
void endStrays(std::chrono::steady_clock::time_point) {}

}  // namespace tavrin::platform
