// Watching many children from one waiting thread, against real /bin/sh
// children: each waits on a FIFO of its own until the test opens and closes
// it, then ends in the way its case says. So the test decides the order in
// which they end.
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/channel.h"
#include "platform/platform.h"
#include "platform/process_access.h"
#include "test_support.h"

using namespace tavrin;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

using testing_support::TempDir;

struct EndCase {
  const char* action;  // what the child's shell runs once released
  const char* result;  // the watch's report
};

const EndCase kEnds[] = {
    {"exit 0", "success"},
    {"exit 3", "exit status 3"},
    {"kill -TERM $$", "signal: terminated"},
    {"kill -KILL $$", "signal: killed"},
    {"exit 255", "exit status 255"},
    {"kill -INT $$", "signal: interrupt"},
    {"exit 1", "exit status 1"},
    {"kill -HUP $$", "signal: hangup"},
};
constexpr size_t kCount = std::size(kEnds);

// Released one at a time, each end awaited before the next release; then the
// rest at once.
const size_t kOneByOne[] = {5, 2, 7, 0, 3};
const size_t kTogether[] = {1, 4, 6};

std::string resultText(const Result<void>& r) { return r ? "success" : r.error().message(); }

size_t threadCount() {
  size_t n = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator("/proc/self/task")) ++n;
  return n;
}

bool pidfdAvailable() {
#ifdef SYS_pidfd_open
  const long fd = syscall(SYS_pidfd_open, getpid(), 0u);
  if (fd >= 0) close(static_cast<int>(fd));
  return fd >= 0;
#else
  return false;
#endif
}

// Lets the child waiting on `fifo` go: its read of the FIFO ends once the
// writer has come and gone. False when it never opened its end.
bool release(const std::string& fifo) {
  const auto deadline = Clock::now() + 20s;
  while (Clock::now() < deadline) {
    const int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
      close(fd);
      return true;
    }
    std::this_thread::sleep_for(5ms);  // ENXIO: the child has not opened it yet
  }
  return false;
}

struct Scenario {
  std::string ends;          // "index=result" lines in the order reported
  size_t threadsAdded = 0;  // threads the watches added to the process
};

// Starts every case's child, watches them all, and releases them in the
// order above. Any failure shows in the text.
Scenario runScenario(const TempDir& dir) {
  Scenario out;
  // Shared with the watches, which may outlive a run that failed early.
  auto reports = std::make_shared<Channel<std::pair<size_t, std::string>>>(kCount);
  std::vector<std::string> fifos;
  std::vector<platform::ProcessHandle> children;
  // A sanitizer's runtime starts a thread of its own with the process's
  // first other thread: one started and ended first keeps it out of the count.
  std::thread([] {}).join();
  const size_t threadsBefore = threadCount();
  for (size_t i = 0; i < kCount; ++i) {
    fifos.push_back(dir / ("go." + std::to_string(i)));
    if (mkfifo(fifos.back().c_str(), 0600) != 0) return {"mkfifo failed"};
    auto child = platform::startProcess("/bin/sh", {"-c", "read x < \"$1\"; eval \"$2\"", "sh", fifos.back(),
                                                    kEnds[i].action});
    if (!child) return {"start: " + child.error().message()};
    auto watched = platform::watchProcess(*child, [reports, i](Result<void> r) {
      reports->tryPost({i, resultText(r)});
    });
    if (!watched) return {"watch: " + watched.error().message()};
    children.push_back(*child);
  }
  out.threadsAdded = threadCount() - threadsBefore;

  auto take = [&]() -> std::string {
    auto r = reports->popUntil(Clock::now() + 20s);
    return r ? std::to_string(r->first) + "=" + r->second + "\n" : "no report\n";
  };
  for (size_t i : kOneByOne) {
    if (!release(fifos[i])) return {out.ends + "child " + std::to_string(i) + " never waited"};
    out.ends += take();
  }
  for (size_t i : kTogether) {
    if (!release(fifos[i])) return {out.ends + "child " + std::to_string(i) + " never waited"};
  }
  // Ended at the same moment, they may be seen in any order.
  std::vector<std::string> batch;
  for (size_t k = 0; k < std::size(kTogether); ++k) batch.push_back(take());
  std::sort(batch.begin(), batch.end());
  for (auto& line : batch) out.ends += line;
  return out;
}

std::string expectedEnds() {
  std::string s;
  for (size_t i : kOneByOne) s += std::to_string(i) + "=" + kEnds[i].result + "\n";
  std::vector<std::string> batch;
  for (size_t i : kTogether) batch.push_back(std::to_string(i) + "=" + kEnds[i].result + "\n");
  std::sort(batch.begin(), batch.end());
  for (auto& line : batch) s += line;
  return s;
}

// No child of this test process is left, running or unreaped.
void expectNoChildLeft() {
  siginfo_t info{};
  const int r = waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT);
  const int e = errno;
  EXPECT_TRUE(r < 0 && e == ECHILD) << "a child is left: waitid returned " << r << ", pid " << info.si_pid;
}

TEST(ProcessWatch, ManyChildrenEndingInAnyOrderAreReportedAsTheyEndWithTheirOwnStatus) {
  TempDir dir;
  const Scenario s = runScenario(dir);
  EXPECT_EQ(s.ends, expectedEnds());
  // One waiting thread for all of them (started here if no earlier test did).
  if (pidfdAvailable()) EXPECT_LE(s.threadsAdded, 1u);
  expectNoChildLeft();
}

TEST(ProcessWatch, WithoutPidfdEachChildGetsAThreadAndTheSameReports) {
  // A copy of this process in which the kernel refuses pidfd_open as a
  // kernel before 5.3 would (ENOSYS), through a seccomp filter.
#ifndef SYS_pidfd_open
  GTEST_SKIP() << "no pidfd_open on this system: the test above took this path";
#else
  TempDir dir;
  int pipeFds[2];
  ASSERT_EQ(pipe2(pipeFds, O_CLOEXEC), 0);
  const pid_t copy = fork();
  ASSERT_GE(copy, 0);
  if (copy == 0) {
    close(pipeFds[0]);
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_pidfd_open, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog prog{static_cast<unsigned short>(std::size(filter)), filter};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0) {
      _exit(77);
    }
    if (pidfdAvailable()) _exit(78);
    const Scenario s = runScenario(dir);
    std::string text = s.ends + "threads=" + std::to_string(s.threadsAdded) + "\n";
    (void)!write(pipeFds[1], text.data(), text.size());
    _exit(0);
  }
  close(pipeFds[1]);
  std::string text;
  char buf[512];
  for (ssize_t n; (n = read(pipeFds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  close(pipeFds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(copy, &status, 0), copy);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "seccomp filters are not available here";
  ASSERT_EQ(WEXITSTATUS(status), 0) << "pidfd_open was not refused";
  EXPECT_EQ(text, expectedEnds() + "threads=" + std::to_string(kCount) + "\n");
  expectNoChildLeft();
#endif
}

TEST(ProcessWatch, ChildThatEndedBeforeItsWatchIsReported) {
  const EndCase cases[] = {
      {"exit 0", "success"},
      {"exit 7", "exit status 7"},
      {"kill -KILL $$", "signal: killed"},
  };
  for (const EndCase& c : cases) {
    SCOPED_TRACE(c.action);
    auto child = platform::startProcess("/bin/sh", {"-c", c.action});
    ASSERT_TRUE(child) << child.error().message();
    // Ended, not reaped: a zombie when the watch begins.
    siginfo_t info{};
    ASSERT_EQ(waitid(P_PID, static_cast<id_t>(child->id()), &info, WEXITED | WNOWAIT), 0);
    auto reports = std::make_shared<Channel<std::string>>(1);
    ASSERT_TRUE(platform::watchProcess(*child, [reports](Result<void> r) { reports->tryPost(resultText(r)); }));
    auto report = reports->popUntil(Clock::now() + 20s);
    ASSERT_TRUE(report) << "no report";
    EXPECT_EQ(*report, c.result);
  }
  expectNoChildLeft();
}

}  // namespace

namespace {

// Starts begun one after the other and finished later, in any order: each
// gets its own exec outcome and its own exit status.
TEST(ProcessStart, StartsBegunSideBySideEachGetTheirOwnOutcome) {
  TempDir dir;
  const std::string notExecutable = dir / "not-executable";
  testing_support::writeWhole(notExecutable, "#!/bin/sh\n");
  chmod(notExecutable.c_str(), 0600);
  struct Case {
    std::string program;
    std::vector<std::string> args;
    std::string start;  // finishStart's outcome
    std::string end;    // the wait's, once started
  } cases[] = {
      {"/bin/sh", {"-c", "exit 3"}, "success", "exit status 3"},
      {notExecutable, {}, "fork/exec " + notExecutable + ": Permission denied", ""},
      {"/bin/sh", {"-c", "exit 0"}, "success", "success"},
      {"/bin/sh", {"-c", "kill -TERM $$"}, "success", "signal: terminated"},
  };
  std::vector<platform::ProcessStart> begun;
  for (const Case& c : cases) {
    auto b = platform::beginProcess(c.program, c.args);
    ASSERT_TRUE(b) << b.error().message();
    EXPECT_TRUE(b->pending());
    begun.push_back(std::move(*b));
  }
  // Backwards, so that no outcome depends on the order of the forks.
  for (size_t i = std::size(cases); i-- > 0;) {
    SCOPED_TRACE(cases[i].program + " " + (cases[i].args.empty() ? "" : cases[i].args.back()));
    auto started = platform::finishStart(begun[i]);
    EXPECT_FALSE(begun[i].pending());
    if (!started) {
      EXPECT_EQ(started.error().message(), cases[i].start);
      continue;
    }
    EXPECT_EQ("success", cases[i].start);
    EXPECT_EQ(resultText(platform::waitProcess(*started)), cases[i].end);
  }
  expectNoChildLeft();
}

// A start that nobody finishes is finished, and its child killed and
// reaped, when it is dropped: whether its exec succeeded or failed.
TEST(ProcessStart, DroppedUnfinishedStartLeavesNoChild) {
  const char* programs[] = {"/bin/sh", "/dev/null"};
  for (const char* program : programs) {
    SCOPED_TRACE(program);
    auto b = platform::beginProcess(program, {"-c", "sleep 600"});
    ASSERT_TRUE(b) << b.error().message();
    auto moved = std::make_shared<platform::ProcessStart>(std::move(*b));
    EXPECT_FALSE(b->pending());
    ASSERT_TRUE(moved->pending());
    const intptr_t pid = platform::ProcessAccess::id(*moved);
    // The drop returns once the child is reaped, which takes the kill.
    auto dropped = std::async(std::launch::async, [m = std::move(moved)]() mutable { m.reset(); });
    if (dropped.wait_for(20s) != std::future_status::ready) {
      kill(static_cast<pid_t>(pid), SIGKILL);
      FAIL() << "the dropped start's child was not killed";
    }
    // Reaped: the pid is no child of ours any more.
    siginfo_t info{};
    EXPECT_EQ(waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
  }
  expectNoChildLeft();
}

}  // namespace
