// The tunnel client group against real child processes: a small /bin/sh
// stand-in for frpc, written into a temp dir, whose behaviour each relay's
// TOML text chooses ("# mode=..."). It records what it saw in
// DIR/started.<pid> once it is ready to be signalled; the modes that leave a
// process of their own running behind the shell record its pid in
// DIR/member.<pid>.
#include "tunnel/group.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "row_names.h"
#include "platform/process_access.h"
#include "test_support.h"
#include "tunnel/group.h"

using namespace tavrin;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr const char* kStandIn = R"SH(#!/bin/sh
dir='@DIR@'
cfg="$2"
mode=$(sed -n 's/^# mode=//p' "$cfg")
leak=$(sed -n 's/^# leakfd=//p' "$cfg")
out="$dir/started.$$"
{
  printf 'argc=%s\n' "$#"
  for a in "$@"; do printf 'arg=%s\n' "$a"; done
  printf 'stdin=%s\n' "$(readlink /proc/$$/fd/0)"
  grep "^SigIgn:" /proc/$$/status
  if [ -n "$leak" ]; then printf 'leak=%s\n' "$(readlink /proc/$$/fd/$leak 2>/dev/null)"; fi
} > "$out.tmp"
case "$mode" in ignore) trap '' INT ;; esac
mv "$out.tmp" "$out"
case "$mode" in
  exit0) exit 0 ;;
  exit1) exit 1 ;;
  term) kill -TERM $$ ;;
  sig40) kill -40 $$ ;;
  # A process started in the background has the interrupt ignored, as a
  # wrapper script's client may have. "wait" ends at once on an interrupt.
  bg-exit0|bg-wait)
    sleep 1000 &
    echo $! > "$dir/member.$$.tmp"
    mv "$dir/member.$$.tmp" "$dir/member.$$"
    if [ "$mode" = bg-exit0 ]; then exit 0; fi
    wait
    exit 0 ;;
esac
exec sleep 1000
)SH";

using testing_support::TempDir;

using testing_support::readWhole;

void writeFile(const std::string& path, const std::string& content, fs::perms perms) {
  testing_support::writeWhole(path, content);
  fs::permissions(path, perms);
}

// Lines "key=value" of a started file, in order.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// Polls for the stand-in's readiness file (it appears in one rename).
std::string waitStarted(const TempDir& dir, intptr_t pid, std::chrono::seconds limit = 20s) {
  const std::string path = dir / ("started." + std::to_string(pid));
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (fs::exists(path)) return readWhole(path);
    std::this_thread::sleep_for(20ms);
  }
  ADD_FAILURE() << "stand-in " << pid << " never got ready";
  return {};
}

// The pid a stand-in left running behind itself.
intptr_t waitMember(const TempDir& dir, intptr_t pid) {
  const std::string path = dir / ("member." + std::to_string(pid));
  const auto deadline = Clock::now() + 20s;
  while (Clock::now() < deadline) {
    if (fs::exists(path)) return std::stoll(readWhole(path));
    std::this_thread::sleep_for(20ms);
  }
  ADD_FAILURE() << "stand-in " << pid << " never recorded its member";
  return -1;
}

size_t startedCount(const TempDir& dir) {
  size_t n = 0;
  for (auto& e : fs::directory_iterator(dir.path()))
    if (e.path().filename().string().starts_with("started.") && e.path().extension() != ".tmp") ++n;
  return n;
}

std::vector<intptr_t> startedPids(const TempDir& dir) {
  std::vector<intptr_t> pids;
  for (auto& e : fs::directory_iterator(dir.path())) {
    std::string name = e.path().filename().string();
    if (name.starts_with("started.") && !name.ends_with(".tmp")) pids.push_back(std::stoll(name.substr(8)));
  }
  return pids;
}

// A process counts as gone once it no longer exists or is a zombie.
bool processGone(intptr_t pid) {
  // Unreadable (no such process) reads as empty.
  const std::string stat = readWhole("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return true;
  char state = stat[close + 2];
  return state == 'Z' || state == 'X';
}

bool waitGone(intptr_t pid, std::chrono::seconds limit = 20s) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (processGone(pid)) return true;
    std::this_thread::sleep_for(20ms);
  }
  return processGone(pid);
}

// No child of this test process is left, running or unreaped. Tests run one
// at a time and each stops all it starts, so there must be none at all.
void expectNoChildLeft() {
  siginfo_t info{};
  int r = waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT);
  int e = errno;
  EXPECT_TRUE(r < 0 && e == ECHILD) << "a child is left: waitid returned " << r << ", pid " << info.si_pid;
}

std::string errText(const std::optional<Error>& e) { return e ? e->message() : "<nil>"; }

class GroupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    script = dir / "frpc-stand-in";
    std::string text = kStandIn;
    text.replace(text.find("@DIR@"), 5, dir.path());
    writeFile(script, text, fs::perms::owner_all);
    a.frpcPath = script;
    a.configPath = dir / "conf/frpc.toml";
  }

  static RelayConfiguration relay(std::string name, std::string mode, std::string extra = "") {
    return {name, name + ".example.net:7000",
            "# mode=" + mode + "\nserverAddr = \"" + name + ".example.net\"\n" + extra};
  }

  // Drains the exit queue into relay -> error text.
  static std::map<std::string, std::string> drain(Channel<ProcessExit>& exits) {
    std::map<std::string, std::string> out;
    while (auto n = exits.tryPop()) out[n->relay] = errText(n->err);
    return out;
  }

  // The launcher's two settings, changed by some tests before a start.
  struct LaunchSettings {
    std::string frpcPath;
    std::string configPath;
    Result<TunnelGroup> startGroup(const std::vector<RelayConfiguration>& relays) const {
      return TunnelLauncher(frpcPath, configPath).startGroup(relays);
    }
    std::string relayConfigPath(std::string_view relay, size_t count) const {
      return TunnelLauncher(frpcPath, configPath).relayConfigPath(relay, count);
    }
  };

  TempDir dir;
  std::string script;
  LaunchSettings a;
};

// The same over one row of a table of cases.
template <typename Row>
class GroupRows : public GroupTest, public ::testing::WithParamInterface<Row> {};

using testing_support::rowsByName;

struct GroupSizeCase {
  const char* name;
  size_t relays;
};

using EachRelay = GroupRows<GroupSizeCase>;

TEST_P(EachRelay, GetsItsFileAndArguments) {
  const size_t n = GetParam().relays;
  std::vector<RelayConfiguration> relays;
  const char* names[] = {"legacy", "relay-b", "relay-c"};
  for (size_t i = 0; i < n; ++i) relays.push_back(relay(names[i], "run", "bytes = \"\xff\r\n\"\n"));

  auto g = a.startGroup(relays);
  ASSERT_TRUE(g) << g.error().message();
  ASSERT_EQ(g->processes.size(), n);
  for (size_t i = 0; i < n; ++i) {
    const ManagedProcess& p = *g->processes[i];
    const std::string path = n == 1 ? a.configPath : a.relayConfigPath(names[i], n);
    EXPECT_EQ(p.relay, names[i]);
    EXPECT_EQ(readWhole(path), relays[i].frpcToml);
    auto lines = linesOf(waitStarted(dir, p.process.id()));
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0], "argc=2");
    EXPECT_EQ(lines[1], "arg=-c");
    EXPECT_EQ(lines[2], "arg=" + path);
  }
  stopGroup(g->processes);
  auto exits = drain(*g->exits);
  EXPECT_EQ(exits.size(), n);
  for (size_t i = 0; i < n; ++i) EXPECT_EQ(exits[names[i]], "signal: interrupt");
  expectNoChildLeft();
}

INSTANTIATE_TEST_SUITE_P(GroupTest, EachRelay,
                         ::testing::Values(GroupSizeCase{"one relay", 1}, GroupSizeCase{"three relays", 3}),
                         rowsByName());

TEST_F(GroupTest, ChildStartsWithCleanStdinSignalsAndDescriptors) {
  // What the agent has when it starts a client: stop signals blocked in every
  // thread, SIGPIPE ignored, and perhaps a library descriptor without
  // close-on-exec.
  sigset_t stopSignals, old;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, &old);
  auto oldPipe = signal(SIGPIPE, SIG_IGN);
  const std::string marker = dir / "leak-marker";
  writeFile(marker, "x", fs::perms::owner_read | fs::perms::owner_write);
  int leaky = open(marker.c_str(), O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(leaky, 0);

  auto g = a.startGroup({relay("relay-a", "run", "# leakfd=" + std::to_string(leaky) + "\n")});

  close(leaky);
  signal(SIGPIPE, oldPipe);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_TRUE(g) << g.error().message();

  auto lines = linesOf(waitStarted(dir, g->processes[0]->process.id()));
  std::map<std::string, std::string> seen;
  for (auto& l : lines) {
    auto sep = l.find_first_of("=:");
    if (sep != std::string::npos) seen[l.substr(0, sep)] = l.substr(sep + 1);
  }
  EXPECT_EQ(seen["stdin"], "/dev/null");
  // Ignored signals stay ignored across exec unless reset.
  EXPECT_EQ(seen["SigIgn"], "\t0000000000000000");
  ASSERT_TRUE(seen.contains("leak"));
  EXPECT_EQ(seen["leak"].find("leak-marker"), std::string::npos) << seen["leak"];

  stopGroup(g->processes);
  EXPECT_EQ(drain(*g->exits)["relay-a"], "signal: interrupt");

  // The shell clears its signal mask itself, so the mask is read by a
  // program that leaves it alone.
  const std::string maskProbe = dir / "mask-probe";
  writeFile(maskProbe,
            "#!/usr/bin/python3\n"
            "import os\n"
            "blk = [l for l in open('/proc/self/status') if l.startswith('SigBlk:')]\n"
            "open('" + (dir / "mask") + "', 'w').write(''.join(blk))\n",
            fs::perms::owner_all);
  a.frpcPath = maskProbe;
  pthread_sigmask(SIG_BLOCK, &stopSignals, &old);
  auto probe = a.startGroup({relay("relay-a", "exit0")});
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_TRUE(probe) << probe.error().message();
  auto notice = probe->exits->popUntil(Clock::now() + 20s);
  ASSERT_TRUE(notice);
  EXPECT_FALSE(notice->err) << notice->err->message();
  stopGroup(probe->processes);
  EXPECT_EQ(readWhole(dir / "mask"), "SigBlk:\t0000000000000000\n");
  expectNoChildLeft();
}

TEST_F(GroupTest, ProgramNameIsLookedUpOnPath) {
  const char* oldPath = std::getenv("PATH");
  std::string saved = oldPath ? oldPath : "";
  setenv("PATH", ("/nonexistent-dir::" + dir.path() + ":" + saved).c_str(), 1);
  a.frpcPath = "frpc-stand-in";
  auto g = a.startGroup({relay("relay-a", "run")});
  setenv("PATH", saved.c_str(), 1);
  ASSERT_TRUE(g) << g.error().message();
  auto lines = linesOf(waitStarted(dir, g->processes[0]->process.id()));
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[2], "arg=" + a.configPath);
  stopGroup(g->processes);
  expectNoChildLeft();
}

struct SearchPathCase {
  const char* name;
  const char* path;  // PATH while the group starts
};

using ProgramFoundOnlyRelativeToTheWorkingDirectory = GroupRows<SearchPathCase>;

TEST_P(ProgramFoundOnlyRelativeToTheWorkingDirectory, IsRefused) {
  const char* oldPath = std::getenv("PATH");
  std::string saved = oldPath ? oldPath : "";
  const fs::path oldCwd = fs::current_path();
  fs::current_path(dir.path());
  setenv("PATH", GetParam().path, 1);
  a.frpcPath = "frpc-stand-in";
  auto g = a.startGroup({relay("relay-a", "run")});
  setenv("PATH", saved.c_str(), 1);
  fs::current_path(oldCwd);
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().message(),
            "start relay-a frpc: exec: \"frpc-stand-in\": cannot run executable found relative to current "
            "directory");
  EXPECT_EQ(startedCount(dir), 0u);
  expectNoChildLeft();
}

// An empty element and "." both name the working directory, where the program is.
INSTANTIATE_TEST_SUITE_P(GroupTest, ProgramFoundOnlyRelativeToTheWorkingDirectory,
                         ::testing::Values(SearchPathCase{"an empty element", "/nonexistent-dir::/bin"},
                                           SearchPathCase{"a dot", ".:/bin"}),
                         rowsByName());

struct StartFailureCase {
  const char* name;
  std::string program;  // a file in the test's folder, or a name looked up in PATH
  bool inFolder;
  std::string cause;  // the message's end
  int errnum;
};

using StartFailures = GroupRows<StartFailureCase>;

TEST_P(StartFailures, NameTheRelayAndKeepTheCause) {
  const StartFailureCase& c = GetParam();
  writeFile(dir / "not-executable", "#!/bin/sh\n", fs::perms::owner_read | fs::perms::owner_write);
  a.frpcPath = c.inFolder ? dir / c.program : c.program;
  const std::string message = c.inFolder ? "start relay-a frpc: fork/exec " + a.frpcPath + ": " + c.cause
                                         : "start relay-a frpc: exec: \"" + c.program + "\": " + c.cause;
  auto g = a.startGroup({relay("relay-a", "run"), relay("relay-b", "run")});
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().message(), message);
  ASSERT_NE(g.error().cause(), nullptr);
  EXPECT_EQ(g.error().osErrno(), c.errnum);
  // The first relay's file was written before its start failed; the
  // second relay was never reached.
  EXPECT_TRUE(fs::exists(a.relayConfigPath("relay-a", 2)));
  EXPECT_FALSE(fs::exists(a.relayConfigPath("relay-b", 2)));
  EXPECT_EQ(startedCount(dir), 0u);
  expectNoChildLeft();
}

INSTANTIATE_TEST_SUITE_P(
    GroupTest, StartFailures,
    ::testing::Values(StartFailureCase{"missing", "missing-frpc", true, "No such file or directory", ENOENT},
                      StartFailureCase{"not executable", "not-executable", true, "Permission denied", EACCES},
                      StartFailureCase{"not in PATH", "tavrin-no-such-frpc", false,
                                       "executable file not found in $PATH", ENOENT}),
    rowsByName());

TEST_F(GroupTest, WriteFailureStopsWhatWasStarted) {
  // The first relay's directory cannot be made: nothing starts at all.
  writeFile(dir / "blocker", "", fs::perms::owner_read | fs::perms::owner_write);
  a.configPath = dir / "blocker/frpc.toml";
  auto first = a.startGroup({relay("relay-a", "run"), relay("relay-b", "run")});
  ASSERT_FALSE(first);
  EXPECT_TRUE(first.error().message().starts_with("write relay-a frpc configuration: ")) << first.error().message();
  EXPECT_NE(first.error().cause(), nullptr);
  EXPECT_EQ(startedCount(dir), 0u);

  // The third relay's path is a directory, so its file cannot replace it:
  // the client already running, deaf to the interrupt, is stopped before
  // the error returns. (The first client starts before the other files are
  // written; the others would start after them.)
  a.configPath = dir / "conf/frpc.toml";
  fs::create_directories(a.relayConfigPath("relay-c", 3));
  auto third = a.startGroup({relay("relay-a", "ignore"), relay("relay-b", "run"), relay("relay-c", "run")});
  ASSERT_FALSE(third);
  EXPECT_TRUE(third.error().message().starts_with("write relay-c frpc configuration: ")) << third.error().message();
  // Whether a client got as far as its readiness file before the stop is a
  // race; none is left.
  for (auto pid : startedPids(dir)) EXPECT_TRUE(processGone(pid)) << pid;
  expectNoChildLeft();
}

struct ExitCase {
  const char* name;  // the stand-in's mode
  std::string err;
};

using ExitResults = GroupRows<ExitCase>;

TEST_P(ExitResults, ReachTheExitQueue) {
  const ExitCase& c = GetParam();
  const std::string mode = c.name;
  // qemu-user keeps some host real-time signals for itself and numbers the
  // others differently, so a signal the (host) shell raises arrives renamed.
  if (std::getenv("TAVRIN_TEST_EMULATOR") != nullptr && mode == "sig40") {
    GTEST_SKIP() << "a real-time signal is renamed under emulation";
  }
  auto g = a.startGroup({relay("relay-a", mode)});
  ASSERT_TRUE(g) << g.error().message();
  auto notice = g->exits->popUntil(Clock::now() + 20s);
  ASSERT_TRUE(notice) << "no exit notice";
  EXPECT_EQ(notice->relay, "relay-a");
  EXPECT_EQ(errText(notice->err), c.err);
  EXPECT_EQ(mode == "exit0", !notice->err.has_value());
  stopGroup(g->processes);
  EXPECT_EQ(g->exits->size(), 0u);
  expectNoChildLeft();
}

INSTANTIATE_TEST_SUITE_P(GroupTest, ExitResults,
                         ::testing::Values(ExitCase{"exit0", "<nil>"}, ExitCase{"exit1", "exit status 1"},
                                           ExitCase{"term", "signal: terminated"},
                                           ExitCase{"sig40", "signal: 40"}),
                         rowsByName());

TEST_F(GroupTest, EndedProcessStopsAtOnceAndOnlyOnce) {
  auto g = a.startGroup({relay("relay-a", "exit0"), relay("relay-b", "run")});
  ASSERT_TRUE(g) << g.error().message();
  auto first = g->exits->popUntil(Clock::now() + 20s);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->relay, "relay-a");
  waitStarted(dir, g->processes[1]->process.id());

  // The loop stops the group after the first notice; the ended process
  // has its wait result waiting and does not take the grace period.
  auto t0 = Clock::now();
  stopGroup(g->processes);
  auto took = Clock::now() - t0;
  std::printf("stopGroup with one ended and one interruptible client: %.3f s\n",
              std::chrono::duration<double>(took).count());
  EXPECT_EQ(drain(*g->exits), (std::map<std::string, std::string>{{"relay-b", "signal: interrupt"}}));

  // A second stop of the same group finds the wait results still there: it
  // returns instead of waiting for a notice that will never come again.
  stopGroup(g->processes);
  EXPECT_EQ(g->processes[1]->done.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  expectNoChildLeft();
}

TEST_F(GroupTest, FullGroupIgnoringInterruptIsKilledInParallel) {
  std::vector<RelayConfiguration> relays;
  for (size_t i = 0; i < kMaxRelays; ++i) relays.push_back(relay("relay-" + std::to_string(i), "ignore"));
  auto g = a.startGroup(relays);
  ASSERT_TRUE(g) << g.error().message();
  for (auto& p : g->processes) waitStarted(dir, p->process.id());

  auto t0 = Clock::now();
  stopGroup(g->processes);
  double took = std::chrono::duration<double>(Clock::now() - t0).count();
  std::printf("stopGroup of %zu clients ignoring the interrupt: %.3f s\n", kMaxRelays, took);

  auto exits = drain(*g->exits);
  EXPECT_EQ(exits.size(), kMaxRelays);
  for (auto& [name, err] : exits) EXPECT_EQ(err, "signal: killed") << name;
  for (auto& p : g->processes) EXPECT_TRUE(processGone(p->process.id()));
  expectNoChildLeft();
}

// A wrapper script that leaves the real client running: it exits at once,
// or its shell dies of the interrupt while the client, deaf to it, lives on.
// Either way the client's end is reported, with the wrapper's status, only
// once nothing it started is left.
struct LeftBehindCase {
  const char* name;  // the stand-in's mode
  bool stop;
  std::string err;
};

using ProcessesLeftBehindByTheClient = GroupRows<LeftBehindCase>;

TEST_P(ProcessesLeftBehindByTheClient, EndBeforeItsEndIsReported) {
  const LeftBehindCase& c = GetParam();
  auto g = a.startGroup({relay("relay-a", c.name)});
  ASSERT_TRUE(g) << g.error().message();
  const intptr_t member = waitMember(dir, g->processes[0]->process.id());
  ASSERT_GT(member, 0);
  if (c.stop) stopGroup(g->processes);
  auto notice = g->exits->popUntil(Clock::now() + 30s);
  const bool memberGone = processGone(member);
  if (!memberGone) kill(static_cast<pid_t>(member), SIGKILL);
  ASSERT_TRUE(notice) << "no exit notice";
  EXPECT_EQ(errText(notice->err), c.err);
  EXPECT_TRUE(memberGone) << "process " << member << " outlived the client's end";
  stopGroup(g->processes);
  expectNoChildLeft();
}

INSTANTIATE_TEST_SUITE_P(GroupTest, ProcessesLeftBehindByTheClient,
                         ::testing::Values(LeftBehindCase{"bg-exit0", false, "<nil>"},
                                           LeftBehindCase{"bg-wait", true, "signal: interrupt"}),
                         rowsByName());

TEST_F(GroupTest, HandleOfAnotherStartIsNeverSignalled) {
  auto g = a.startGroup({relay("relay-a", "run")});
  ASSERT_TRUE(g) << g.error().message();
  waitStarted(dir, g->processes[0]->process.id());
  // Same pid, different start: what a stale handle looks like once the pid
  // has been reused.
  const platform::ProcessHandle& live = g->processes[0]->process;
  const platform::ProcessHandle stale =
      platform::ProcessAccess::make(live.id(), platform::ProcessAccess::token(live) + 1000);
  platform::killProcess(stale);
  stopGroup(g->processes);
  EXPECT_EQ(drain(*g->exits)["relay-a"], "signal: interrupt");
  expectNoChildLeft();
}

TEST_F(GroupTest, ClientDiesWithTheAgent) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t helper = fork();
  ASSERT_GE(helper, 0);
  if (helper == 0) {
    // The stand-in agent: starts a group and waits to be killed.
    close(fds[0]);
    auto g = a.startGroup({relay("relay-a", "run")});
    long long pid = g ? static_cast<long long>(g->processes[0]->process.id()) : -1;
    (void)!write(fds[1], &pid, sizeof pid);
    if (!g) _exit(1);
    for (;;) pause();
  }
  close(fds[1]);
  long long child = -1;
  ssize_t got = read(fds[0], &child, sizeof child);
  close(fds[0]);
  ASSERT_EQ(got, static_cast<ssize_t>(sizeof child));
  ASSERT_GT(child, 0);
  waitStarted(dir, child);
  ASSERT_FALSE(processGone(child));

  kill(helper, SIGKILL);
  int status = 0;
  ASSERT_EQ(waitpid(helper, &status, 0), helper);
  EXPECT_TRUE(waitGone(child)) << "tunnel client " << child << " outlived the agent";
  if (!processGone(child)) kill(static_cast<pid_t>(child), SIGKILL);
  expectNoChildLeft();
}

}  // namespace
