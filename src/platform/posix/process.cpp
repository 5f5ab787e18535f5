// Child processes on POSIX systems: fork and exec, wait, signal.
//
// Reaping and signalling are kept apart from pid reuse: every started child
// is listed in a registry (pid -> start serial, the serial stored in the
// handle's token) until it is reaped. waitProcess (and a watch) first waits
// for the end WITHOUT reaping (waitid with WNOWAIT), so the pid stays a
// zombie and cannot be reused; it then reaps and unlists the child under the
// registry's lock. interruptProcess and killProcess signal only while they
// find the handle's own pid and serial listed, under the same lock. So a
// signal either reaches the still unreaped child (or its zombie, harmlessly)
// or is not sent at all; it can never reach an unrelated process that got the
// pid later, nor a later child with the same pid through an old handle.
//
// Each child leads a process group of its own, and signals go to the whole
// group: a client installed as a shell script that does not exec the real
// program (or starts it in the background) gets the interrupt and the kill
// where the work is done. The group id is the leader's pid, so the same rule
// covers it: while the leader is unreaped, no other group can take that id.
// The leader's end is the client's end, so waitProcess reaps it only once
// the rest of its group is gone too: what outlives the leader gets the
// interrupt (if no stop sent it already), the grace, then the kill.
//
// A watch needs no thread per child on Linux: it opens a pidfd for the
// child, which the one waiting thread polls (see process_waiter.h). Where there is
// no pidfd, a thread of its own waits as waitProcess does.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#include <sys/syscall.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>  // std::this_thread
#include <unordered_map>
#include <vector>

#include "base/text.h"
#include "platform/files.h"
#include "platform/portable.h"
#include "platform/process.h"
#include "platform/system.h"
#include "platform/posix/os_error.h"
#ifdef __linux__
#include "platform/posix/process_waiter.h"
#endif
#include "platform/process_access.h"

extern char** environ;

namespace tavrin::platform {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// What the rest of a client's group gets once its leader has ended: the same
// grace as a stop of the client, then as long again for the kill to land.
constexpr auto kGroupGrace = 5s;
constexpr auto kGroupKillWait = 5s;

// A handle holds the child's pid and its registry serial.
pid_t pidOf(const ProcessHandle& h) { return static_cast<pid_t>(ProcessAccess::id(h)); }
intptr_t serialOf(const ProcessHandle& h) { return ProcessAccess::token(h); }

struct Child {
  intptr_t serial;
  bool interrupted = false;  // the group has had its one interrupt
};

// Unreaped children by pid.
using Registry = portable::ProcessRegistry<pid_t, Child>;
Registry& registry() { return Registry::instance(); }

bool isExecutableFile(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  if (S_ISDIR(st.st_mode)) return false;
  return ::access(path.c_str(), X_OK) == 0;
}

// The program's path as execvp would choose it, resolved in the parent so
// the child has nothing left to do but exec.
Result<std::string> resolveProgram(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  const char* envPath = std::getenv("PATH");
  const std::string searchPath = envPath ? envPath : "/bin:/usr/bin";
  return portable::searchPath(
      program, searchPath, ':', "$PATH", ENOENT,
      [&program](const std::string& dir) -> std::optional<std::string> {
        // An empty element means the current directory.
        std::string candidate = dir.empty() ? program : dir + "/" + program;
        if (!isExecutableFile(candidate)) return std::nullopt;
        return candidate;
      },
      [](const std::string& dir) { return !dir.empty() && dir[0] == '/'; });
}

void unlist(pid_t pid, intptr_t serial) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lk(r.mu);
  auto it = r.live.find(pid);
  if (it != r.live.end() && it->second.serial == serial) r.live.erase(it);
}

// Signals the child's process group while the child is listed. A group gets
// one interrupt only: a second one could cut short the shutdown the first
// one began.
void signalGroup(const ProcessHandle& p, int sig) {
  if (!p.started()) return;
  Registry& r = registry();
  std::lock_guard<std::mutex> lk(r.mu);
  const pid_t pid = pidOf(p);
  auto it = r.live.find(pid);
  if (it == r.live.end() || it->second.serial != serialOf(p)) return;
  if (sig == SIGINT) {
    if (it->second.interrupted) return;
    it->second.interrupted = true;
  }
  ::kill(-pid, sig);  // result ignored: the wait result decides
}

// One line of the process table, as /proc/<pid>/stat gives it.
struct ProcStat {
  pid_t pid = 0;
  char state = 0;
  pid_t ppid = 0;
  pid_t pgrp = 0;
  unsigned long long start = 0;  // clock ticks after boot
  bool ended() const { return state == 'Z' || state == 'X' || state == 'x'; }
};

#ifdef __linux__
// `name` relative to the open /proc (one short lookup per process, and,
// unlike open on musl, no extra fcntl for the close-on-exec flag).
std::optional<ProcStat> readStat(int procFd, const char* name) {
  char path[48];
  std::snprintf(path, sizeof path, "%s/stat", name);
  const int fd = ::openat(procFd, path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;  // ended meanwhile
  char buf[512];
  const ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  buf[n] = '\0';
  // "pid (name) state ppid pgrp session tty tpgid flags minflt cminflt
  // majflt cmajflt utime stime cutime cstime priority nice threads
  // itrealvalue starttime ...": the name may hold anything, numbers follow it.
  const char* close = std::strrchr(buf, ')');
#define SKIP16 " %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s"
  ProcStat st;
  long pid = std::strtol(buf, nullptr, 10), ppid = 0, pgrp = 0;
  if (!close || std::sscanf(close + 1, " %c %ld %ld" SKIP16 " %llu",
                            &st.state, &ppid, &pgrp, &st.start) != 4) {
    return std::nullopt;
  }
#undef SKIP16
  st.pid = static_cast<pid_t>(pid);
  st.ppid = static_cast<pid_t>(ppid);
  st.pgrp = static_cast<pid_t>(pgrp);
  return st;
}

// Calls `f` with each process of the table until it returns true; false
// when the table cannot be read.
bool scanProcesses(const std::function<bool(const ProcStat&)>& f) {
  DIR* proc = ::opendir("/proc");
  if (!proc) return false;
  while (const dirent* e = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0' || pid <= 0) continue;
    auto st = readStat(::dirfd(proc), e->d_name);
    if (st && f(*st)) break;
  }
  ::closedir(proc);
  return true;
}
#endif

// Whether a process other than the leader still runs in the leader's group;
// nullopt when the process table cannot be read. Linux only: elsewhere the
// caller assumes the worst.
std::optional<bool> othersRunInGroup(pid_t leader) {
#ifdef __linux__
  bool found = false;
  // A zombie has ended; its parent reaps it, not us.
  const bool read = scanProcesses([&](const ProcStat& st) {
    found = st.pid != leader && st.pgrp == leader && !st.ended();
    return found;
  });
  if (!read) return std::nullopt;
  return found;
#else
  (void)leader;
  return std::nullopt;
#endif
}

// Waits, with a growing pause, until the leader runs alone in its group;
// false when `limit` passed first.
bool waitGroupAlone(pid_t leader, Clock::duration limit) {
  const auto deadline = Clock::now() + limit;
  Clock::duration pause = 10ms;
  for (;;) {
    if (othersRunInGroup(leader) != true) return true;
    const auto now = Clock::now();
    if (now >= deadline) return false;
    std::this_thread::sleep_for(std::min(pause, deadline - now));
    pause = std::min<Clock::duration>(pause * 2, 200ms);
  }
}

// Called once the leader has ended and before it is reaped, so its group id
// is still ours, with what a look at the process table made after the end
// found (othersRunInGroup). Usually the leader ran alone and that look is
// all it costs.
void endRestOfGroup(const ProcessHandle& p, std::optional<bool> others) {
  const pid_t leader = pidOf(p);
  if (others == false) return;
  if (!others) {
    // Nothing to watch the group by: end whatever is left rather than leave it.
    signalGroup(p, SIGKILL);
    return;
  }
  signalGroup(p, SIGINT);
  if (waitGroupAlone(leader, kGroupGrace)) return;
  signalGroup(p, SIGKILL);
  (void)waitGroupAlone(leader, kGroupKillWait);
}

const char* signalName(int sig) {
  switch (sig) {
    case SIGINT: return "interrupt";
    case SIGKILL: return "killed";
    case SIGTERM: return "terminated";
    case SIGHUP: return "hangup";
    case SIGQUIT: return "quit";
    case SIGILL: return "illegal instruction";
    case SIGTRAP: return "trace/breakpoint trap";
    case SIGABRT: return "aborted";
    case SIGBUS: return "bus error";
    case SIGFPE: return "floating point exception";
    case SIGSEGV: return "segmentation fault";
    case SIGPIPE: return "broken pipe";
    case SIGALRM: return "alarm clock";
    case SIGUSR1: return "user defined signal 1";
    case SIGUSR2: return "user defined signal 2";
    default: return nullptr;
  }
}

Result<void> exitResult(int status) {
  if (WIFEXITED(status)) {
    int code = WEXITSTATUS(status);
    if (code == 0) return {};
    return fail("exit status " + std::to_string(code));
  }
  if (WIFSIGNALED(status)) {
    int sig = WTERMSIG(status);
    const char* name = signalName(sig);
    std::string text = "signal: " + (name ? std::string(name) : std::to_string(sig));
#ifdef WCOREDUMP
    if (WCOREDUMP(status)) text += " (core dumped)";
#endif
    return fail(std::move(text));
  }
  return fail("exit status unknown (" + std::to_string(status) + ")");
}

pid_t waitpidRetry(pid_t pid, int* status, int options) {
  pid_t r;
  do {
    r = ::waitpid(pid, status, options);
  } while (r < 0 && errno == EINTR);
  return r;
}

// Everything between fork and exec: async-signal-safe calls only.
// Marks every descriptor from 3 up as close-on-exec: libraries (the HTTP
// client's cached connections, for one) may hold descriptors opened without
// the flag, and none of them belongs in a tunnel client.
void closeOnExecFrom3(int maxFd) {
#if defined(__linux__) && defined(SYS_close_range)
  constexpr unsigned kCloseRangeCloexec = 1u << 2;  // CLOSE_RANGE_CLOEXEC
  if (::syscall(SYS_close_range, 3u, ~0u, kCloseRangeCloexec) == 0) return;
#endif
  for (int fd = 3; fd < maxFd; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
}

// Reports errno to the parent through the pipe and ends the child.
[[noreturn]] void childFail(int errFd) {
  const int e = errno;
  ssize_t w;
  do {
    w = ::write(errFd, &e, sizeof e);
  } while (w < 0 && errno == EINTR);
  ::_exit(127);
}

[[noreturn]] void childExec(const char* path, char* const* argv, char* const* envp, int devNull, int errFd,
                            pid_t parent, int maxFd) {
  // A group of its own, so that signals reach whatever the client starts.
  // The parent signals the group only after the exec, which follows this.
  if (::setpgid(0, 0) != 0) childFail(errFd);
#ifdef __linux__
  // Killed with the agent, even when the agent itself is killed. The parent
  // may have died before the flag was set: then nobody would kill us.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(127);
#else
  (void)parent;
#endif
  // Handlers do not survive exec, but ignored signals do: start from defaults.
  struct sigaction dfl;
  std::memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  ::sigemptyset(&dfl.sa_mask);
  for (int s = 1; s < NSIG; ++s) {
    if (s == SIGKILL || s == SIGSTOP) continue;
    ::sigaction(s, &dfl, nullptr);  // reserved signals refuse; that is fine
  }
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  if (devNull == STDIN_FILENO) {
    ::fcntl(devNull, F_SETFD, 0);  // dup2 onto itself would keep close-on-exec
  } else if (::dup2(devNull, STDIN_FILENO) < 0) {
    childFail(errFd);
  }
  closeOnExecFrom3(maxFd);
  ::execve(path, argv, envp);
  childFail(errFd);
}

// Blocks until the child has ended, leaving its zombie in place (see the
// top of the file).
Result<void> waitEnded(const ProcessHandle& p) {
  const pid_t pid = pidOf(p);
  for (;;) {
    siginfo_t info;
    std::memset(&info, 0, sizeof info);
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) == 0) return {};
    if (errno == EINTR) continue;
    const int e = errno;
    // ECHILD: someone else reaped it (SIGCHLD ignored after all); the pid is
    // free for reuse, so it must leave the registry at once.
    if (e == ECHILD) unlist(pid, serialOf(p));
    return fail(posixError("wait", e));
  }
}

// Once the child has ended: ends what is left of its group (`others` as
// for endRestOfGroup), then reaps and unlists it and gives its status.
Result<void> reapEnded(const ProcessHandle& p, std::optional<bool> others) {
  endRestOfGroup(p, others);
  const pid_t pid = pidOf(p);
  int status = 0;
  Registry& r = registry();
  std::lock_guard<std::mutex> lk(r.mu);
  auto it = r.live.find(pid);
  if (it != r.live.end() && it->second.serial == serialOf(p)) r.live.erase(it);
  if (waitpidRetry(pid, &status, 0) < 0) return fail(posixError("wait", errno));
  return exitResult(status);
}

#ifdef __linux__
// A pidfd for the child, or -1 (errno set) where the kernel has none.
int pidfdOpen(pid_t pid) {
#if defined(SYS_pidfd_open)
  // PIDFD_NONBLOCK is not needed: the descriptor is only polled. A pidfd is
  // close-on-exec by itself.
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0u));
#else
  (void)pid;
  errno = ENOSYS;
  return -1;
#endif
}

// On the waiting thread, once the child's pidfd is readable. Usually the
// child ran alone in its group and the end is reported at once. When others
// of its group outlive it, their end takes up to the grace and the kill:
// that wait gets a thread of its own, so that the other clients' ends are
// not held up behind it.
void finishOnWaiter(const ProcessHandle& p, std::function<void(Result<void>)> onEnd) {
  if (auto ended = waitEnded(p); !ended) {
    onEnd(fail(ended.error()));
    return;
  }
  const std::optional<bool> others = othersRunInGroup(pidOf(p));
  if (others == true) {
    if (Thread::startDetached("the group's wait", [p, onEnd, others]() { onEnd(reapEnded(p, others)); })) {
      return;
    }
    // No thread to be had: the others are ended here.
  }
  onEnd(reapEnded(p, others));
}
#endif

// ---- strays: what the clients started outside their own groups ----------
//
// With the agent as child subreaper, a process that a client started and
// that lost its parent becomes the agent's child, whatever group or session
// it moved to. The descendants of the agent outside every listed client's
// group are the strays of the group that runs (there is one at a time); a
// stop ends them beside the clients: the interrupt, the grace, the kill.

std::atomic<bool> adopting{false};

#ifdef __linux__
// Signals one stray and nothing else: a child of ours keeps its pid until we
// reap it; a deeper descendant is named through a pidfd taken while its start
// time is still the one seen.
void signalStray(const ProcStat& st, int sig) {
  if (st.ppid == ::getpid()) {
    ::kill(st.pid, sig);
    return;
  }
  const int pidfd = pidfdOpen(st.pid);
  char name[24];
  std::snprintf(name, sizeof name, "%d", static_cast<int>(st.pid));
  const int procFd = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const auto now = procFd >= 0 ? readStat(procFd, name) : std::nullopt;
  if (procFd >= 0) ::close(procFd);
  const bool same = now && now->start == st.start && !now->ended();
#if defined(SYS_pidfd_send_signal)
  if (pidfd >= 0) {
    if (same) (void)::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0u);
    ::close(pidfd);
    return;
  }
#else
  if (pidfd >= 0) ::close(pidfd);
#endif
  if (same) ::kill(st.pid, sig);
}

// The strays that still run; those of them that ended as our children are
// reaped on the way. Empty when the table cannot be read.
std::vector<ProcStat> runningStrays() {
  std::vector<ProcStat> all;
  (void)scanProcesses([&](const ProcStat& st) {
    all.push_back(st);
    return false;
  });
  const pid_t self = ::getpid();
  Registry& r = registry();
  std::lock_guard<std::mutex> lk(r.mu);
  // The agent's descendants, level by level.
  std::vector<pid_t> level{self};
  std::vector<ProcStat> out;
  while (!level.empty()) {
    std::vector<pid_t> next;
    for (const ProcStat& st : all) {
      if (std::find(level.begin(), level.end(), st.ppid) == level.end()) continue;
      next.push_back(st.pid);
      // The clients and the rest of their groups are theirs to end.
      if (r.live.contains(st.pid) || r.live.contains(st.pgrp)) continue;
      if (!st.ended()) {
        out.push_back(st);
      } else if (st.ppid == self) {
        int status;
        (void)waitpidRetry(st.pid, &status, WNOHANG);
      }
    }
    level = std::move(next);
  }
  return out;
}

// The strays that had the interrupt of the stop that runs. One that has
// lost its parent since is no descendant any more where the agent cannot
// adopt it; it still ends with the stop, known by its pid and start time.
std::mutex interruptedMu;
std::vector<ProcStat> interrupted;

// The running strays, and those of the interrupted ones that still run.
std::vector<ProcStat> strayTargets() {
  std::vector<ProcStat> out = runningStrays();
  std::lock_guard<std::mutex> lk(interruptedMu);
  if (interrupted.empty()) return out;
  const int procFd = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (procFd < 0) return out;
  for (const ProcStat& was : interrupted) {
    if (std::any_of(out.begin(), out.end(), [&](const ProcStat& st) { return st.pid == was.pid; })) continue;
    const std::string name = std::to_string(was.pid);
    if (auto now = readStat(procFd, name.c_str()); now && now->start == was.start && !now->ended()) {
      out.push_back(*now);
    }
  }
  ::close(procFd);
  return out;
}

// Waits, with a growing pause, until no stray runs; false when `deadline`
// passed first.
bool waitNoStrays(Clock::time_point deadline, bool killing) {
  Clock::duration pause = 10ms;
  for (;;) {
    const auto left = strayTargets();
    if (left.empty()) return true;
    if (killing) {
      for (const ProcStat& st : left) signalStray(st, SIGKILL);
    }
    const auto now = Clock::now();
    if (now >= deadline) return false;
    std::this_thread::sleep_for(std::min(pause, deadline - now));
    pause = std::min<Clock::duration>(pause * 2, 200ms);
  }
}

// The groups of an earlier agent's record that still run as recorded.
std::vector<pid_t> recordedGroupsRunning(const std::vector<std::pair<pid_t, unsigned long long>>& groups) {
  std::vector<ProcStat> all;
  (void)scanProcesses([&](const ProcStat& st) {
    all.push_back(st);
    return false;
  });
  std::vector<pid_t> out;
  for (const auto& [pgid, start] : groups) {
    bool members = false, same = true;
    for (const ProcStat& st : all) {
      // A leader with another start time: the id went to a new process.
      if (st.pid == pgid && st.start != start) same = false;
      // A group id is never reused while one of its members runs, and all
      // of them started after the leader.
      if (st.pgrp == pgid && !st.ended()) {
        members = true;
        if (st.start < start) same = false;
      }
    }
    if (members && same) out.push_back(pgid);
  }
  return out;
}

// Waits, with a growing pause, until none of the groups runs; false when
// `limit` passed first.
bool waitGroupsGone(const std::vector<std::pair<pid_t, unsigned long long>>& groups, Clock::duration limit) {
  const auto deadline = Clock::now() + limit;
  Clock::duration pause = 10ms;
  for (;;) {
    if (recordedGroupsRunning(groups).empty()) return true;
    const auto now = Clock::now();
    if (now >= deadline) return false;
    std::this_thread::sleep_for(std::min(pause, deadline - now));
    pause = std::min<Clock::duration>(pause * 2, 200ms);
  }
}

std::string bootID() {
  auto id = readSmallFile("/proc/sys/kernel/random/boot_id", 64);
  return id ? std::string(trimSpace(*id)) : std::string();
}
#endif

}  // namespace

Result<ProcessStart> beginProcess(const std::string& program, const std::vector<std::string>& args,
                                  const std::vector<std::string>& dropEnv) {
  auto resolved = resolveProgram(program);
  if (!resolved) return fail(resolved.error());
  const std::string& path = *resolved;
  auto forkError = [&path](int e) { return posixError("fork/exec " + path, e); };

  // argv is built before the fork: the child must not allocate.
  std::vector<std::string> argStore;
  argStore.reserve(args.size() + 1);
  argStore.push_back(program);
  argStore.insert(argStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  argv.reserve(argStore.size() + 1);
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);

  // The environment, less the variables the child must not see.
  std::vector<char*> envp;
  for (char** e = environ; e && *e; ++e) {
    const std::string_view entry(*e);
    const std::string_view name = entry.substr(0, entry.find('='));
    bool dropped = false;
    for (const auto& d : dropEnv) dropped = dropped || name == d;
    if (!dropped) envp.push_back(*e);
  }
  envp.push_back(nullptr);

  int devNull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (devNull < 0) return fail(forkError(errno));
  // The child reports a failed exec through this pipe; a successful exec
  // closes it (close-on-exec), which the parent sees as end of file.
  int errPipe[2];
  if (::pipe2(errPipe, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(devNull);
    return fail(forkError(e));
  }

  // Bound for the descriptor sweep where close_range is missing; sysconf is
  // not safe to call after the fork.
  long openMax = ::sysconf(_SC_OPEN_MAX);
  int maxFd = openMax > 0 && openMax < 65536 ? static_cast<int>(openMax) : 65536;

  // No handler of the agent's may run in the child between fork and exec.
  sigset_t all, old;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid == 0) childExec(path.c_str(), argv.data(), envp.data(), devNull, errPipe[1], parent, maxFd);
  int forkErr = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::close(errPipe[1]);
  ::close(devNull);
  if (pid < 0) {
    ::close(errPipe[0]);
    return fail(forkError(forkErr));
  }
  // Unlisted until its exec has succeeded: nothing signals it before then,
  // and its pid stays its own, unreaped, until finishStart.
  return ProcessAccess::makeStart(pid, errPipe[0], path);
}

Result<ProcessHandle> finishStart(ProcessStart& s) {
  if (!s.pending()) return fail("exec: not started");
  const auto pid = static_cast<pid_t>(ProcessAccess::id(s));
  const int errFd = static_cast<int>(ProcessAccess::token(s));
  const std::string path = ProcessAccess::path(s);
  ProcessAccess::clear(s);

  int childErr = 0;
  size_t got = 0;
  while (got < sizeof childErr) {
    ssize_t n = ::read(errFd, reinterpret_cast<char*>(&childErr) + got, sizeof childErr - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(errFd);
  if (got > 0) {
    // The exec failed: the child is ending with status 127; reap it here.
    int status;
    waitpidRetry(pid, &status, 0);
    if (got < sizeof childErr) childErr = EIO;
    return fail(posixError("fork/exec " + path, childErr));
  }

  Registry& r = registry();
  std::lock_guard<std::mutex> lk(r.mu);
  const intptr_t serial = r.nextSerial++;
  r.live[pid] = Child{serial};
  return ProcessAccess::make(pid, serial);
}

Result<void> waitProcess(ProcessHandle& p) {
  if (!p.started()) return fail("exec: not started");
  if (auto ended = waitEnded(p); !ended) return ended;
  return reapEnded(p, othersRunInGroup(pidOf(p)));
}

Result<void> watchProcess(const ProcessHandle& p, std::function<void(Result<void>)> onEnd) {
  if (!p.started()) return fail("exec: not started");
#ifdef __linux__
  // The child is listed until it is reaped, and only its watch reaps it, so
  // the pid names this child here even when it has ended already: a pidfd of
  // a zombie is readable at once.
  const int pidfd = pidfdOpen(pidOf(p));
  if (pidfd >= 0) {
    auto watched = waiter::watchReadable(pidfd, [p, pidfd, onEnd]() mutable {
      ::close(pidfd);
      finishOnWaiter(p, std::move(onEnd));
    });
    if (watched) return {};
    ::close(pidfd);
  }
#endif
  // No pidfd (kernels before 5.3, some emulators) or no waiting thread: a
  // thread of its own blocks in the wait.
  return watchOnOwnThread(p, std::move(onEnd));
}

void interruptProcess(const ProcessHandle& p) { signalGroup(p, SIGINT); }

void killProcess(const ProcessHandle& p) { signalGroup(p, SIGKILL); }

std::string describeProcessGroups(const std::vector<ProcessHandle>& leaders) {
#ifdef __linux__
  const std::string boot = bootID();
  if (boot.empty()) return {};
  std::string out = "boot " + boot + "\n";
  const int procFd = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (procFd < 0) return {};
  for (const ProcessHandle& p : leaders) {
    // Unreaped, so the pid is still the leader's, even when it has ended.
    const std::string name = std::to_string(pidOf(p));
    if (auto st = readStat(procFd, name.c_str())) out += name + " " + std::to_string(st->start) + "\n";
  }
  ::close(procFd);
  return out;
#else
  (void)leaders;
  return {};
#endif
}

void endRecordedProcessGroups(std::string_view record) {
#ifdef __linux__
  std::vector<std::pair<pid_t, unsigned long long>> groups;
  bool sameBoot = false;
  size_t pos = 0;
  while (pos < record.size()) {
    size_t lf = record.find('\n', pos);
    if (lf == std::string_view::npos) lf = record.size();
    const std::string line(record.substr(pos, lf - pos));
    pos = lf + 1;
    if (line.starts_with("boot ")) {
      sameBoot = line.substr(5) == bootID();
      continue;
    }
    long pgid = 0;
    unsigned long long start = 0;
    char extra = 0;
    // Never the agent's own group, whatever the record says.
    if (std::sscanf(line.c_str(), "%ld %llu %c", &pgid, &start, &extra) == 2 && pgid > 1 && pgid != ::getpgrp()) {
      groups.emplace_back(static_cast<pid_t>(pgid), start);
    }
  }
  if (!sameBoot) return;
  const auto running = recordedGroupsRunning(groups);
  if (running.empty()) return;
  std::vector<std::pair<pid_t, unsigned long long>> left;
  for (const auto& g : groups) {
    if (std::find(running.begin(), running.end(), g.first) != running.end()) left.push_back(g);
  }
  for (const auto& g : left) ::kill(-g.first, SIGINT);
  if (waitGroupsGone(left, kGroupGrace)) return;
  for (pid_t pgid : recordedGroupsRunning(left)) ::kill(-pgid, SIGKILL);
  (void)waitGroupsGone(left, kGroupKillWait);
#else
  (void)record;
#endif
}

void adoptOrphans() {
#ifdef __linux__
  // Where there is no subreaper (kernels before 3.4; qemu-user refuses it)
  // a stop still finds every descendant whose parent lives.
  adopting = true;
#ifdef PR_SET_CHILD_SUBREAPER
  (void)::prctl(PR_SET_CHILD_SUBREAPER, 1);
#endif
#endif
}

void interruptStrays() {
#ifdef __linux__
  if (!adopting) return;
  std::vector<ProcStat> found = runningStrays();
  for (const ProcStat& st : found) signalStray(st, SIGINT);
  std::lock_guard<std::mutex> lk(interruptedMu);
  interrupted = std::move(found);
#endif
}

void endStrays(Clock::time_point graceEnd) {
#ifdef __linux__
  if (!adopting) return;
  if (!waitNoStrays(graceEnd, false)) (void)waitNoStrays(Clock::now() + kGroupKillWait, true);
  std::lock_guard<std::mutex> lk(interruptedMu);
  interrupted.clear();
#else
  (void)graceEnd;
#endif
}

}  // namespace tavrin::platform
