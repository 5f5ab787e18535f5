// Child processes on POSIX: the watch without pidfd_open, and starts begun
// side by side, against real /bin/sh children.
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "platform/platform.h"
#include "test_support.h"

#include "platform/child_process.h"

using namespace tavrin;
using namespace testing_support;

namespace {

TEST(ProcessWatch, WithoutPidfdEachChildGetsAThreadAndTheSameReports) {
  // A copy of this process in which the kernel refuses pidfd_open as a
  // kernel before 5.3 would (ENOSYS), through a seccomp filter.
#ifndef SYS_pidfd_open
  GTEST_SKIP() << "no pidfd_open on this system: the watch test took this path";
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
    if (oneWaitingThread()) _exit(78);
    const WatchScenario s = runWatchScenario(dir);
    std::string text = s.ends + "threads=" + std::to_string(s.threadsAfter - s.threadsBefore) + "\n";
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
  EXPECT_EQ(text, expectedWatchEnds() + "threads=" + std::to_string(watchEnds().ends.size()) + "\n");
  expectChildrenReaped({});
#endif
}

// Starts begun one after the other and finished later, in any order: each
// gets its own exec outcome and its own exit status.
TEST(ProcessStart, StartsBegunSideBySideEachGetTheirOwnOutcome) {
  TempDir dir;
  const std::string notExecutable = dir / "not-executable";
  writeWhole(notExecutable, "#!/bin/sh\n");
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
    EXPECT_EQ(waitText(platform::waitProcess(*started)), cases[i].end);
  }
  expectChildrenReaped({});
}

}  // namespace
