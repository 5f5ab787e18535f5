// Child processes on Windows: CreateProcessW, a job that ends every child
// with the agent, a console interrupt, wait and terminate.
//
// A handle's token is a serial into a registry of process handles. The
// process handle stays open (so its id cannot be reused) until waitProcess
// has seen the end; it is closed and unlisted under the registry's lock, and
// killProcess terminates only while it finds the serial listed, under the
// same lock. So a kill never reaches a process that took the id later.
//
// A watched process needs no thread of its own: one waiting thread waits on
// the handles of all of them at once.
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/platform.h"
#include "platform/process_access.h"
#include "platform/windows/command_line.h"
#include "platform/windows/win_util.h"

namespace tavrin::platform {

namespace win {

std::wstring quoteArg(std::wstring_view arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) return std::wstring(arg);
  std::wstring out = L"\"";
  size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes are literal unless a quote follows: then each one is
    // doubled and the quote escaped.
    out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    out.push_back(c);
  }
  // The closing quote follows: double the trailing backslashes.
  out.append(backslashes * 2, L'\\');
  out.push_back(L'"');
  return out;
}

std::wstring buildCommandLine(std::wstring_view program, const std::vector<std::wstring>& args) {
  std::wstring line = L"\"";
  line.append(program);
  line.push_back(L'"');
  for (const auto& a : args) {
    line.push_back(L' ');
    line += quoteArg(a);
  }
  return line;
}

std::wstring environmentWithout(const wchar_t* environment, const std::vector<std::wstring>& drop) {
  std::wstring block;
  for (const wchar_t* e = environment; e && *e; e += wcslen(e) + 1) {
    const std::wstring_view entry(e);
    // Entries like "=C:=C:\dir" (per-drive directories) begin with '='.
    const size_t eq = entry.find(L'=', 1);
    const std::wstring_view name = entry.substr(0, eq);
    bool dropped = false;
    for (const auto& d : drop) {
      dropped = dropped || CompareStringOrdinal(name.data(), static_cast<int>(name.size()), d.data(),
                                                static_cast<int>(d.size()), TRUE) == CSTR_EQUAL;
    }
    if (dropped) continue;
    block.append(entry);
    block.push_back(L'\0');
  }
  // An empty block still needs its two terminators.
  if (block.empty()) block.push_back(L'\0');
  block.push_back(L'\0');
  return block;
}

}  // namespace win

namespace {

using win::narrow;
using win::widen;

// The exit status TerminateProcess gives a client the agent kills.
constexpr DWORD kKilledExitCode = 1;
// How long a stop waits for the interrupt's helper: it starts, attaches to
// one console and sends one event.
constexpr DWORD kInterruptHelperWaitMs = 5000;

struct LiveProcess {
  HANDLE handle = nullptr;  // open until waitProcess has seen the end
  bool killed = false;      // ended by killProcess, not by itself
};

struct Registry {
  std::mutex mu;
  std::unordered_map<intptr_t, LiveProcess> live;  // serial -> process
  intptr_t nextSerial = 1;
  HANDLE job = nullptr;  // every child's job; never closed while the agent lives
};

Registry& registry() {
  static Registry* r = new Registry;  // never destroyed: watchers may outlive static teardown
  return *r;
}

// The one job of the agent's children, made on first use. Closing its last
// handle (the agent ended, however it ended) kills every process in it.
Result<HANDLE> childJob() {
  Registry& r = registry();
  std::lock_guard<std::mutex> lk(r.mu);
  if (r.job) return r.job;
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
  r.job = job;
  return job;
}

// Ends a child that was started suspended and closes its handles.
void abandonChild(const PROCESS_INFORMATION& pi) {
  TerminateProcess(pi.hProcess, 1);
  WaitForSingleObject(pi.hProcess, INFINITE);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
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
  if (!program.empty()) {
    size_t start = 0;
    for (;;) {
      const size_t end = searchPath.find(L';', start);
      std::wstring dir = searchPath.substr(start, end == std::wstring::npos ? std::wstring::npos : end - start);
      if (dir.size() >= 2 && dir.front() == L'"' && dir.back() == L'"') dir = dir.substr(1, dir.size() - 2);
      if (!dir.empty()) {
        const wchar_t last = dir.back();
        const std::wstring base = (last == L'\\' || last == L'/') ? dir + wprog : dir + L"\\" + wprog;
        for (const auto& c : candidates(base)) {
          if (!isRegularFile(c)) continue;
          // A program found through a relative PATH element depends on the
          // working directory, where anyone who can write there could plant
          // it: refuse it rather than run it.
          if (!isAbsolute(narrow(dir))) {
            return fail(Error::os("exec: \"" + program + "\": cannot run executable found relative to current directory",
                                  ERROR_FILE_NOT_FOUND, OsErrorKind::notFound));
          }
          return c;
        }
      }
      if (end == std::wstring::npos) break;
      start = end + 1;
    }
  }
  return fail(Error::os("exec: \"" + program + "\": executable file not found in %PATH%", ERROR_FILE_NOT_FOUND,
                        OsErrorKind::notFound));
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

// Once the process has ended: reads its status, then unlists it and closes
// its handle.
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

// The one thread that waits for every watched process: WaitForMultipleObjects
// over an event for changes and the processes' handles. The list changes
// under the lock only; the thread waits on a copy of it, and a change sets
// the event so that the next wait sees it. The thread starts on first use
// and ends when no process is left to wait for (the next watch starts
// another).
class ProcessWaiter {
 public:
  Result<void> watch(const ProcessHandle& p, HANDLE h, std::function<void(Result<void>)> onEnd) {
    {
      std::lock_guard<std::mutex> lk(mu_);
      // One wait takes at most MAXIMUM_WAIT_OBJECTS handles, the event among
      // them; the agent runs far fewer clients, but should more come, the
      // others get a thread each.
      if (watches_.size() + 1 < MAXIMUM_WAIT_OBJECTS) {
        if (auto started = startLocked(); started) {
          watches_.push_back(Watch{p, h, std::move(onEnd)});
          SetEvent(changed_);
          return {};
        }
      }
    }
    return watchOnOwnThread(p, std::move(onEnd));
  }

 private:
  struct Watch {
    ProcessHandle process;
    HANDLE handle = nullptr;
    std::function<void(Result<void>)> onEnd;
  };

  Result<void> startLocked() {
    if (running_) return {};
    if (!changed_) {
      changed_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
      if (!changed_) return fail(win::winError("create event", GetLastError()));
    }
    try {
      std::thread(&ProcessWaiter::loop, this).detach();
    } catch (const std::system_error& e) {
      return fail(Error::make(std::string("start the waiting thread: ") + e.what()));
    }
    running_ = true;
    return {};
  }

  void loop() {
    std::vector<HANDLE> handles;
    for (;;) {
      handles.clear();
      {
        std::lock_guard<std::mutex> lk(mu_);
        if (watches_.empty()) {
          running_ = false;
          return;
        }
        handles.push_back(changed_);
        for (const Watch& w : watches_) handles.push_back(w.handle);
      }
      const DWORD n = static_cast<DWORD>(handles.size());
      const DWORD got = WaitForMultipleObjects(n, handles.data(), FALSE, INFINITE);
      if (got == WAIT_OBJECT_0) continue;  // the list changed
      if (got > WAIT_OBJECT_0 && got < WAIT_OBJECT_0 + n) {
        // The lowest ended index is reported: of several processes ended at
        // once, the one watched first comes first. Only this thread removes
        // watches, so the handle is still listed.
        finish(handles[got - WAIT_OBJECT_0]);
        continue;
      }
      // The wait itself failed (it cannot with handles that are open):
      // rather than spin, each watched process gets a thread of its own.
      std::vector<Watch> moved;
      {
        std::lock_guard<std::mutex> lk(mu_);
        moved.swap(watches_);
      }
      for (Watch& w : moved) {
        if (!watchOnOwnThread(w.process, w.onEnd)) {
          w.onEnd(fail(win::winError("wait", GetLastError())));
        }
      }
    }
  }

  void finish(HANDLE h) {
    Watch ended;
    {
      std::lock_guard<std::mutex> lk(mu_);
      for (auto it = watches_.begin(); it != watches_.end(); ++it) {
        if (it->handle != h) continue;
        ended = std::move(*it);
        watches_.erase(it);
        break;
      }
    }
    if (ended.onEnd) ended.onEnd(finishEnded(ProcessAccess::token(ended.process), ended.handle));
  }

  std::mutex mu_;
  bool running_ = false;
  HANDLE changed_ = nullptr;  // auto-reset: set when the list changes
  std::vector<Watch> watches_;
};

ProcessWaiter& processWaiter() {
  static ProcessWaiter* w = new ProcessWaiter;  // never destroyed: its thread may outlive static teardown
  return *w;
}

}  // namespace

// The whole start happens here: CreateProcess returns once the program is
// loaded, and the child is in the job before it runs.
Result<ProcessStart> beginProcess(const std::string& program, const std::vector<std::string>& args,
                                  const std::vector<std::string>& dropEnv) {
  auto resolved = resolveProgram(program);
  if (!resolved) return fail(resolved.error());
  const std::wstring& path = *resolved;
  const std::string pathText = narrow(path);
  auto startError = [&pathText](DWORD e) { return win::winError("fork/exec " + pathText, e); };

  auto job = childJob();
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
    abandonChild(pi);
    return fail(win::winError("assign " + pathText + " to the agent's job", e));
  }
  if (ResumeThread(pi.hThread) == static_cast<DWORD>(-1)) {
    const DWORD e = GetLastError();
    abandonChild(pi);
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
  return finishEnded(ProcessAccess::token(p), *h);
}

Result<void> watchProcess(const ProcessHandle& p, std::function<void(Result<void>)> onEnd) {
  if (!p.started()) return fail("exec: not started");
  auto h = listedHandle(ProcessAccess::token(p));
  if (!h) return fail(h.error());
  return processWaiter().watch(p, *h, std::move(onEnd));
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
  const DWORD pid = GetProcessId(target);
  auto job = childJob();
  const std::wstring self = win::ownProgramPath();
  if (pid != 0 && job && !self.empty()) {
    std::wstring commandLine = win::buildCommandLine(self, {win::kInterruptHelperArg, std::to_wstring(pid)});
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

namespace win {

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

}  // namespace win

}  // namespace tavrin::platform
