// The children of the process tests, on each system. On POSIX a child is
// /bin/sh running the action a case names. On Windows it is this test
// program again, started with TAVRIN_TEST_CHILD set to the part it plays:
// windows/process_test.cpp acts the part out before any test runs.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/channel.h"
#include "base/error.h"
#include "platform/platform.h"
#include "test_support.h"

#ifdef _WIN32
#include "platform/windows/win_util.h"

#include <tlhelp32.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace tavrin::testing_support {

// The program a child runs and what it is told.
struct ChildCommand {
  std::string program;
  std::vector<std::string> args;
  std::string part;  // Windows: the part the test program plays; empty elsewhere
};

// How a child ends, in its system's own terms (a shell action such as
// "kill -TERM $$" on POSIX; "exit:3" or, at a gate, an exit status on
// Windows), and what a wait or a watch then reports.
struct ChildEnd {
  std::string how;
  std::string report;
  bool killedByTest = false;  // ended by killProcess rather than on its own
};

inline std::string waitText(const Result<void>& r) { return r ? "success" : r.error().message(); }

#ifdef _WIN32

inline constexpr wchar_t kChildVar[] = L"TAVRIN_TEST_CHILD";

inline std::string selfPath() {
  wchar_t buf[MAX_PATH];
  const DWORD n = GetModuleFileNameW(nullptr, buf, MAX_PATH);
  return platform::win::narrow(std::wstring_view(buf, n));
}

// A child that plays `part` (see windows/process_test.cpp).
inline ChildCommand childPlaying(std::string part) { return {selfPath(), {}, std::move(part)}; }
// A child that ends at once as `how` says.
inline ChildCommand childEnding(const std::string& how) { return childPlaying(how); }
inline ChildCommand sleepingChild() { return childPlaying("sleep"); }

// Starts and begins run with the child's part in the environment, which the
// child inherits.
template <typename Start>
auto withChildPart(const ChildCommand& c, Start start) {
  if (!c.part.empty()) SetEnvironmentVariableW(kChildVar, platform::win::widen(c.part).c_str());
  auto out = start();
  SetEnvironmentVariableW(kChildVar, nullptr);
  return out;
}

#else

inline ChildCommand childEnding(const std::string& how) { return {"/bin/sh", {"-c", how}, ""}; }
inline ChildCommand sleepingChild() { return childEnding("sleep 600"); }

template <typename Start>
auto withChildPart(const ChildCommand&, Start start) {
  return start();
}

#endif

inline Result<platform::ProcessHandle> startChild(const ChildCommand& c,
                                                  const std::vector<std::string>& dropEnv = {}) {
  return withChildPart(c, [&] { return platform::startProcess(c.program, c.args, dropEnv); });
}

inline Result<platform::ProcessStart> beginChild(const ChildCommand& c) {
  return withChildPart(c, [&] { return platform::beginProcess(c.program, c.args); });
}

// A gate a child waits at until the test lets it go: a FIFO in the test's
// folder on POSIX, a named event on Windows.
class ChildGate {
 public:
  ChildGate(const TempDir& dir, size_t index) {
#ifdef _WIN32
    (void)dir;
    name_ = "Local\\tavrin-watch-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(index);
    event_ = CreateEventW(nullptr, TRUE, FALSE, platform::win::widen(name_).c_str());
    ok_ = event_ != nullptr;
#else
    name_ = dir / ("go." + std::to_string(index));
    ok_ = mkfifo(name_.c_str(), 0600) == 0;
#endif
  }
  ~ChildGate() {
#ifdef _WIN32
    if (event_) CloseHandle(event_);
#endif
  }
  ChildGate(const ChildGate&) = delete;
  ChildGate& operator=(const ChildGate&) = delete;

  bool ok() const { return ok_; }

  // A child that waits here, then ends as `how` says.
  ChildCommand childBehind(const std::string& how) const {
#ifdef _WIN32
    return childPlaying("await:" + name_ + ":" + how);
#else
    return {"/bin/sh", {"-c", "read x < \"$1\"; eval \"$2\"", "sh", name_, how}, ""};
#endif
  }

  // Lets the child go. False when it never came to the gate.
  bool release() const {
#ifdef _WIN32
    return SetEvent(event_) != 0;
#else
    // Its read of the FIFO ends once a writer has come and gone.
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (Clock::now() < deadline) {
      const int fd = open(name_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) {
        close(fd);
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));  // ENXIO: the child has not opened it yet
    }
    return false;
#endif
  }

 private:
  std::string name_;
  bool ok_ = false;
#ifdef _WIN32
  HANDLE event_ = nullptr;
#endif
};

// The ends of the many-children watch test: each child at its gate ends in
// its own way; the ones in `oneByOne` are let go one at a time (each end
// awaited before the next), then those in `together` at once.
struct WatchEnds {
  std::vector<ChildEnd> ends;
  std::vector<size_t> oneByOne;
  std::vector<size_t> together;
};

inline const WatchEnds& watchEnds() {
#ifdef _WIN32
  static const WatchEnds w{
      {{"0", "success"},
       {"3", "exit status 3"},
       {"1", "exit status 1"},
       {"3221225477", "exit status 3221225477"},  // 0xC0000005, an access violation
       {"255", "exit status 255"},
       {"9", "exit status 9"},
       {"2", "exit status 2"},
       {"0", "signal: killed", true}},
      {5, 7, 2, 0, 3},
      {1, 4, 6},
  };
#else
  static const WatchEnds w{
      {{"exit 0", "success"},
       {"exit 3", "exit status 3"},
       {"kill -TERM $$", "signal: terminated"},
       {"kill -KILL $$", "signal: killed"},
       {"exit 255", "exit status 255"},
       {"kill -INT $$", "signal: interrupt"},
       {"exit 1", "exit status 1"},
       {"kill -HUP $$", "signal: hangup"}},
      {5, 2, 7, 0, 3},
      {1, 4, 6},
  };
#endif
  return w;
}

// Children that end at once, before anyone watches them.
inline std::vector<ChildEnd> immediateEnds() {
#ifdef _WIN32
  return {{"exit:0", "success"}, {"exit:5", "exit status 5"}};
#else
  return {{"exit 0", "success"}, {"exit 7", "exit status 7"}, {"kill -KILL $$", "signal: killed"}};
#endif
}

// Children whose start is begun and then dropped unfinished: on POSIX one
// whose exec succeeds and one whose exec fails.
inline std::vector<ChildCommand> droppedStartChildren() {
#ifdef _WIN32
  return {sleepingChild()};
#else
  return {sleepingChild(), {"/dev/null", {"-c", "sleep 600"}, ""}};
#endif
}

// The threads of this process.
inline size_t threadCount() {
#ifdef _WIN32
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snap == INVALID_HANDLE_VALUE) return 0;
  size_t n = 0;
  THREADENTRY32 e{};
  e.dwSize = sizeof e;
  for (BOOL more = Thread32First(snap, &e); more; more = Thread32Next(snap, &e)) {
    if (e.th32OwnerProcessID == GetCurrentProcessId()) ++n;
  }
  CloseHandle(snap);
  return n;
#else
  size_t n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
#endif
}

// True where one thread waits for every watched child (on Linux, where
// pidfd_open works).
inline bool oneWaitingThread() {
#ifdef _WIN32
  return true;
#elif defined(SYS_pidfd_open)
  const long fd = syscall(SYS_pidfd_open, getpid(), 0u);
  if (fd >= 0) close(static_cast<int>(fd));
  return fd >= 0;
#else
  return false;
#endif
}

// Waits until `child` has ended, without reaping it.
inline void awaitEndUnreaped(const platform::ProcessHandle& child) {
#ifdef _WIN32
  HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(child.id()));
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(WaitForSingleObject(h, 30000), static_cast<DWORD>(WAIT_OBJECT_0));
  CloseHandle(h);
#else
  siginfo_t info{};
  ASSERT_EQ(waitid(P_PID, static_cast<id_t>(child.id()), &info, WEXITED | WNOWAIT), 0);
#endif
}

// Every one of `children` was reaped: on POSIX no child of this process is
// left, running or unreaped; on Windows each handle is gone from the
// agent's list.
inline void expectChildrenReaped(std::vector<platform::ProcessHandle> children) {
#ifdef _WIN32
  for (auto& c : children) EXPECT_FALSE(platform::waitProcess(c).has_value());
#else
  (void)children;
  siginfo_t info{};
  const int r = waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT);
  const int e = errno;
  EXPECT_TRUE(r < 0 && e == ECHILD) << "a child is left: waitid returned " << r << ", pid " << info.si_pid;
#endif
}

// One child process seen from outside the agent, by its id.
class ChildByID {
 public:
  explicit ChildByID(intptr_t id) : id_(id) {
#ifdef _WIN32
    handle_ = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE, FALSE,
                          static_cast<DWORD>(id));
    EXPECT_NE(handle_, nullptr);
#endif
  }
  ~ChildByID() {
#ifdef _WIN32
    if (handle_) CloseHandle(handle_);
#endif
  }
  ChildByID(const ChildByID&) = delete;
  ChildByID& operator=(const ChildByID&) = delete;

  void kill() const {
#ifdef _WIN32
    if (handle_) TerminateProcess(handle_, 1);
#else
    ::kill(static_cast<pid_t>(id_), SIGKILL);
#endif
  }

  // It has ended and was waited for.
  void expectEndedAndReaped() const {
#ifdef _WIN32
    ASSERT_NE(handle_, nullptr);
    EXPECT_EQ(WaitForSingleObject(handle_, 0), static_cast<DWORD>(WAIT_OBJECT_0));
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeProcess(handle_, &code));
    EXPECT_NE(code, static_cast<DWORD>(STILL_ACTIVE));
#else
    // Reaped: the pid is no child of ours any more.
    siginfo_t info{};
    EXPECT_EQ(waitid(P_PID, static_cast<id_t>(id_), &info, WEXITED | WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
#endif
  }

 private:
  intptr_t id_;
#ifdef _WIN32
  HANDLE handle_ = nullptr;
#endif
};

// What the many-children watch saw: "index=report" lines in the order
// reported (those let go together sorted among themselves), or, after the
// lines so far, what went wrong.
struct WatchScenario {
  std::string ends;
  size_t threadsBefore = 0;  // threads of the process before the watches
  size_t threadsAfter = 0;   // and once every child was watched
  std::vector<platform::ProcessHandle> children;
};

// Starts every child of watchEnds() at a gate of its own, watches them all
// and lets them go in the order there.
inline WatchScenario runWatchScenario(const TempDir& dir) {
  const WatchEnds& w = watchEnds();
  const size_t count = w.ends.size();
  WatchScenario out;
  // Shared with the watches, which may outlive a run that failed early.
  auto reports = std::make_shared<Channel<std::pair<size_t, std::string>>>(count);
  std::vector<std::unique_ptr<ChildGate>> gates;
  // A sanitizer's runtime starts a thread of its own with the process's
  // first other thread: one started and ended first keeps it out of the count.
  std::thread([] {}).join();
  out.threadsBefore = threadCount();
  for (size_t i = 0; i < count; ++i) {
    gates.push_back(std::make_unique<ChildGate>(dir, i));
    if (!gates.back()->ok()) return {.ends = "gate " + std::to_string(i) + " failed"};
    auto child = startChild(gates.back()->childBehind(w.ends[i].how));
    if (!child) return {.ends = "start: " + child.error().message()};
    auto watched = platform::watchProcess(*child, [reports, i](Result<void> r) {
      reports->tryPost({i, waitText(r)});
    });
    if (!watched) return {.ends = "watch: " + watched.error().message()};
    out.children.push_back(*child);
  }
  out.threadsAfter = threadCount();

  auto end = [&](size_t i) {
    if (w.ends[i].killedByTest) {
      platform::killProcess(out.children[i]);
      return true;
    }
    return gates[i]->release();
  };
  auto take = [&]() -> std::string {
    auto r = reports->popUntil(std::chrono::steady_clock::now() + std::chrono::seconds(30));
    return r ? std::to_string(r->first) + "=" + r->second + "\n" : "no report\n";
  };
  for (size_t i : w.oneByOne) {
    if (!end(i)) {
      out.ends += "child " + std::to_string(i) + " never waited";
      return out;
    }
    out.ends += take();
  }
  for (size_t i : w.together) {
    if (!end(i)) {
      out.ends += "child " + std::to_string(i) + " never waited";
      return out;
    }
  }
  // Ended at the same moment, they may be seen in any order.
  std::vector<std::string> batch;
  for (size_t k = 0; k < w.together.size(); ++k) batch.push_back(take());
  std::sort(batch.begin(), batch.end());
  for (auto& line : batch) out.ends += line;
  return out;
}

// The lines runWatchScenario gives when every report is right.
inline std::string expectedWatchEnds() {
  const WatchEnds& w = watchEnds();
  std::string s;
  for (size_t i : w.oneByOne) s += std::to_string(i) + "=" + w.ends[i].report + "\n";
  std::vector<std::string> batch;
  for (size_t i : w.together) batch.push_back(std::to_string(i) + "=" + w.ends[i].report + "\n");
  std::sort(batch.begin(), batch.end());
  for (auto& line : batch) s += line;
  return s;
}

}  // namespace tavrin::testing_support
