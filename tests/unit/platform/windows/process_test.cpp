// Child processes on Windows. The child is this test program itself: started
// with TAVRIN_TEST_CHILD set, it acts out that part before any test runs
// (also for the tests of ../process_test.cpp).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "base/log.h"
#include "platform/platform.h"
#include "platform/windows/command_line.h"
#include "platform/windows/win_util.h"
#include "row_names.h"
#include "test_support.h"

#include "platform/child_process.h"

#include <shellapi.h>

using namespace tavrin;
using platform::win::narrow;
using platform::win::widen;
using testing_support::childPlaying;
using testing_support::kChildVar;
using testing_support::startChild;
using testing_support::waitText;

namespace {

std::wstring envOf(const wchar_t* name) {
  wchar_t buf[4096];
  const DWORD n = GetEnvironmentVariableW(name, buf, 4096);
  return n > 0 && n < 4096 ? std::wstring(buf, n) : std::wstring();
}

// The child's parts, chosen by TAVRIN_TEST_CHILD:
//   exit:N      exit with status N
//   sleep       wait until killed
//   ctrl-c      exit 0 on Ctrl-C; 7 when none came within a minute
//   ignore-ctrl-c  ignore Ctrl-C and wait until killed
//               (both set the event readyEventName(own pid) once their
//               handler is in place)
//   args:FILE   write the arguments after the program name to FILE, each as
//               "<length>:<bytes>\n" (UTF-8)
//   env:NAME    exit 1 when NAME is set, 0 otherwise
//   stdio:H     exit 0 when standard input is at its end at once and handle
//               value H (one the parent did not pass) is not open here
//   await:E:N   exit with status N once the named event E is set; 7 when it
//               was not set within a minute
//   stale-stderr  with a standard error value that names nothing, run as
//               the agent runs: exit 0 when the agent's start replaced it by
//               a handle that names an object, 3 when it kept it, 4 when the
//               new one names nothing either (5: the value names something)
//   spawn:FILE  start this program twice more, with the same command line
//               and the part "sleep", both without a console
//               (DETACHED_PROCESS), the second one also asking to leave the
//               job (CREATE_BREAKAWAY_FROM_JOB); append to FILE one line
//               "<first pid> <second pid or 0> <error of the second start or
//               0>", set the ready event, then exit 0 on Ctrl-C or once the
//               event goEventName(own pid) is set
// The event by which a Ctrl-C child tells that its handler is in place.
std::wstring readyEventName(DWORD pid) { return L"Local\\tavrin-test-ctrl-c-ready-" + std::to_wstring(pid); }

void tellReady() {
  // Left open: the event lives as long as this child, for the parent to see.
  HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, readyEventName(GetCurrentProcessId()).c_str());
  if (ready) SetEvent(ready);
}

// The event by which a spawning child is told to exit.
std::wstring goEventName(DWORD pid) { return L"Local\\tavrin-test-go-" + std::to_wstring(pid); }

// Starts this program again as `part` with this one's command line and
// `flags`; its process id, or the start's error as (0, error).
std::pair<DWORD, DWORD> startSelf(const std::wstring& part, DWORD flags) {
  wchar_t self[MAX_PATH];
  const DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
  if (n == 0 || n == MAX_PATH) return {0, GetLastError()};
  std::wstring commandLine = GetCommandLineW();
  SetEnvironmentVariableW(kChildVar, part.c_str());
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(self, commandLine.data(), nullptr, nullptr, FALSE, flags, nullptr, nullptr, &si, &pi)) {
    return {0, GetLastError()};
  }
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return {pi.dwProcessId, 0};
}

// Until the child has its Ctrl-C handler in place, an interrupt could find
// no console to reach or end the child by the default handler.
void awaitReady(const platform::ProcessHandle& child) {
  HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, readyEventName(static_cast<DWORD>(child.id())).c_str());
  ASSERT_NE(ready, nullptr);
  EXPECT_EQ(WaitForSingleObject(ready, 60000), static_cast<DWORD>(WAIT_OBJECT_0));
  CloseHandle(ready);
}

[[noreturn]] void actAsChild(const std::wstring& part) {
  const size_t colon = part.find(L':');
  const std::wstring what = part.substr(0, colon);
  const std::wstring arg = colon == std::wstring::npos ? L"" : part.substr(colon + 1);
  if (what == L"exit") ExitProcess(static_cast<UINT>(std::wcstoul(arg.c_str(), nullptr, 10)));
  if (what == L"sleep") {
    for (;;) Sleep(INFINITE);
  }
  if (what == L"ctrl-c") {
    SetConsoleCtrlHandler([](DWORD type) -> BOOL { ExitProcess(type == CTRL_C_EVENT ? 0 : 8); }, TRUE);
    tellReady();
    Sleep(60000);
    ExitProcess(7);
  }
  if (what == L"ignore-ctrl-c") {
    SetConsoleCtrlHandler(nullptr, TRUE);
    tellReady();
    for (;;) Sleep(INFINITE);
  }
  if (what == L"args") {
    int n = 0;
    LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &n);
    std::string out;
    for (int i = 1; i < n; ++i) {
      const std::string a = narrow(argv[i]);
      out += std::to_string(a.size()) + ":" + a + "\n";
    }
    std::ofstream(arg.c_str(), std::ios::binary) << out;
    ExitProcess(0);
  }
  if (what == L"await") {
    const size_t sep = arg.rfind(L':');
    HANDLE go = OpenEventW(SYNCHRONIZE, FALSE, arg.substr(0, sep).c_str());
    if (!go || WaitForSingleObject(go, 60000) != WAIT_OBJECT_0) ExitProcess(7);
    ExitProcess(static_cast<UINT>(std::wcstoul(arg.c_str() + sep + 1, nullptr, 10)));
  }
  if (what == L"stale-stderr") {
    // What a parent leaves when it passes a handle value without letting
    // it be inherited: a standard error that names nothing here, and that a
    // file opened later could get. (A value far above those in use: one
    // just closed could be taken again by the runtime's own threads.)
    const auto stale = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0x3FFF0));
    DWORD unused = 0;
    if (GetHandleInformation(stale, &unused)) ExitProcess(5);
    SetStdHandle(STD_ERROR_HANDLE, stale);
    ExitProcess(static_cast<UINT>(platform::runMain(0, nullptr, [&](const std::vector<std::string>&) {
      const HANDLE now = GetStdHandle(STD_ERROR_HANDLE);
      DWORD flags = 0;
      if (now == stale) return 3;
      if (!GetHandleInformation(now, &flags)) return 4;
      logInfo("a line for the null device");
      return 0;
    })));
  }
  if (what == L"spawn") {
    HANDLE go = CreateEventW(nullptr, TRUE, FALSE, goEventName(GetCurrentProcessId()).c_str());
    const auto detached = startSelf(L"sleep", DETACHED_PROCESS);
    const auto breakaway = startSelf(L"sleep", DETACHED_PROCESS | CREATE_BREAKAWAY_FROM_JOB);
    const std::string line = std::to_string(detached.first) + " " + std::to_string(breakaway.first) + " " +
                             std::to_string(breakaway.second) + "\n";
    HANDLE f = CreateFileW(arg.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    DWORD written = 0;
    if (f == INVALID_HANDLE_VALUE || !WriteFile(f, line.data(), static_cast<DWORD>(line.size()), &written, nullptr)) {
      ExitProcess(6);
    }
    CloseHandle(f);
    SetConsoleCtrlHandler([](DWORD) -> BOOL { ExitProcess(0); }, TRUE);
    tellReady();
    WaitForSingleObject(go, INFINITE);
    ExitProcess(0);
  }
  if (what == L"env") ExitProcess(envOf(arg.c_str()).empty() && GetEnvironmentVariableW(arg.c_str(), nullptr, 0) == 0 ? 0 : 1);
  if (what == L"stdio") {
    char c;
    DWORD got = 1;
    const BOOL read = ReadFile(GetStdHandle(STD_INPUT_HANDLE), &c, 1, &got, nullptr);
    const bool atEnd = !read || got == 0;
    DWORD flags = 0;
    const auto leaked = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(std::wcstoull(arg.c_str(), nullptr, 10)));
    const bool open = GetHandleInformation(leaked, &flags) != 0;
    ExitProcess(atEnd ? (open ? 3 : 0) : 2);
  }
  ExitProcess(99);
}

const int kChildActs = [] {
  if (const std::wstring part = envOf(kChildVar); !part.empty()) actAsChild(part);
  return 0;
}();

// The interrupt's helper is the running program started again: here, this one.
const int kHelperActs = [] {
  const std::vector<std::string> args = platform::win::commandLineArgs();
  if (args.size() >= 2 && args[1] == narrow(platform::win::kInterruptHelperArg)) {
    ExitProcess(static_cast<UINT>(platform::win::runInterruptHelper({args.begin() + 1, args.end()})));
  }
  return 0;
}();

// Runs this program as a child with `part` and `args`; returns the wait result.
Result<void> runChild(const std::wstring& part, const std::vector<std::string>& args = {},
                      const std::vector<std::string>& dropEnv = {}) {
  testing_support::ChildCommand child = childPlaying(narrow(part));
  child.args = args;
  auto started = startChild(child, dropEnv);
  if (!started) return fail(started.error());
  return platform::waitProcess(*started);
}

}  // namespace

namespace {

struct ExitCase {
  const wchar_t* part;
  const char* result;
};

const ExitCase kExits[] = {
    {L"exit:0", "success"},
    {L"exit:3", "exit status 3"},
    {L"exit:3221225477", "exit status 3221225477"},  // 0xC0000005, an access violation
};

class WindowsProcessExit : public ::testing::TestWithParam<ExitCase> {};

TEST_P(WindowsProcessExit, ExitStatusIsReportedAsUnsignedDecimal) {
  const ExitCase& c = GetParam();
  EXPECT_EQ(waitText(runChild(c.part)), c.result) << narrow(c.part);
  (void)kChildActs;
}

INSTANTIATE_TEST_SUITE_P(Rows, WindowsProcessExit, ::testing::ValuesIn(kExits),
                         testing_support::rowsNamedBy([](const ExitCase& c) { return narrow(c.part); }));

}  // namespace

TEST(WindowsProcess, ArgumentsArriveUnchanged) {
  testing_support::TempDir tmp;
  const std::string out = tmp / "args.txt";
  const std::vector<std::string> args = {
      "-c", "C:\\Program Files\\Tavrin\\frpc.relay-a.toml", "", "tail\\", "two\\\\", "q\"uote", "back\\\"slash",
      "\\\\server\\share\\x y", "tab\there", "B\xC3\xBC" "cher-\xE4\xB8\xAD", "plain",
  };
  ASSERT_EQ(waitText(runChild(widen("args:" + out), args)), "success");
  std::string want;
  for (const auto& a : args) want += std::to_string(a.size()) + ":" + a + "\n";
  EXPECT_EQ(testing_support::readWhole(std::filesystem::path(widen(out))), want);
}

TEST(WindowsProcess, EnvironmentIsInheritedLessTheDroppedNamesInAnyCase) {
  SetEnvironmentVariableW(L"TAVRIN_DROP_ME", L"secret");
  EXPECT_EQ(waitText(runChild(L"env:TAVRIN_DROP_ME")), "exit status 1");
  EXPECT_EQ(waitText(runChild(L"env:TAVRIN_DROP_ME", {}, {"tavrin_drop_me"})), "success");
  SetEnvironmentVariableW(L"TAVRIN_DROP_ME", nullptr);
}

TEST(WindowsProcess, StdinIsTheNullDeviceAndOtherHandlesStayBehind) {
  // An inheritable handle of the parent that the child must not get.
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE event = CreateEventW(&sa, TRUE, FALSE, nullptr);
  ASSERT_NE(event, nullptr);
  const auto value = std::to_wstring(reinterpret_cast<uintptr_t>(event));
  EXPECT_EQ(waitText(runChild(L"stdio:" + value)), "success");
  CloseHandle(event);
}

TEST(WindowsProcess, KillEndsTheChildInTheAgentsJobAndAWaitedHandleIsNeverUsedAgain) {
  auto started = startChild(testing_support::sleepingChild());
  ASSERT_TRUE(started.has_value()) << started.error().message();
  ASSERT_TRUE(started->started());

  HANDLE h = OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, static_cast<DWORD>(started->id()));
  ASSERT_NE(h, nullptr);
  BOOL inJob = FALSE;
  ASSERT_TRUE(IsProcessInJob(h, nullptr, &inJob));
  EXPECT_TRUE(inJob);
  CloseHandle(h);

  platform::ProcessHandle copy = *started;
  platform::killProcess(copy);
  EXPECT_EQ(waitText(platform::waitProcess(*started)), "signal: killed");
  platform::killProcess(copy);  // after the wait: a no-op
  EXPECT_FALSE(platform::waitProcess(copy).has_value());
}

namespace {

// What a child starts stays in the child's job, with no console and when it
// asks to leave the job: the kill of the child ends it, and a child that ends
// by itself counts as ended once it is gone (killed after the grace). The
// parameter: the child is killed.
class WindowsProcessDescendants : public ::testing::TestWithParam<bool> {};

TEST_P(WindowsProcessDescendants, WhatAChildStartsEndsWithTheChildWhateverItsStartAsked) {
  const bool kill = GetParam();
  testing_support::TempDir tmp;
  const std::string spawned = tmp / "spawned.txt";
  auto child = startChild(childPlaying("spawn:" + spawned));
  ASSERT_TRUE(child.has_value()) << child.error().message();
  awaitReady(*child);

  std::istringstream line(testing_support::readWhole(std::filesystem::path(widen(spawned))));
  DWORD detached = 0, breakaway = 0, breakawayError = 0;
  ASSERT_TRUE(line >> detached >> breakaway >> breakawayError) << line.str();
  // The job allows no breakaway: the start that asks for it is refused.
  EXPECT_EQ(breakaway, 0u);
  EXPECT_EQ(breakawayError, static_cast<DWORD>(ERROR_ACCESS_DENIED));
  std::vector<HANDLE> started;
  for (const DWORD pid : {detached, breakaway}) {
    if (pid == 0) continue;
    HANDLE h = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_INFORMATION, FALSE, pid);
    ASSERT_NE(h, nullptr) << pid;
    BOOL inJob = FALSE;
    EXPECT_TRUE(IsProcessInJob(h, nullptr, &inJob) && inJob) << pid;
    EXPECT_EQ(WaitForSingleObject(h, 0), static_cast<DWORD>(WAIT_TIMEOUT)) << pid;
    started.push_back(h);
  }
  ASSERT_FALSE(started.empty());

  if (kill) {
    platform::killProcess(*child);
    EXPECT_EQ(waitText(platform::waitProcess(*child)), "signal: killed");
  } else {
    HANDLE go = OpenEventW(EVENT_MODIFY_STATE, FALSE, goEventName(static_cast<DWORD>(child->id())).c_str());
    ASSERT_NE(go, nullptr);
    SetEvent(go);
    CloseHandle(go);
    // The child's own status, once what it started is gone too.
    EXPECT_EQ(waitText(platform::waitProcess(*child)), "success");
  }
  for (HANDLE h : started) {
    EXPECT_EQ(WaitForSingleObject(h, 0), static_cast<DWORD>(WAIT_OBJECT_0));
    CloseHandle(h);
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, WindowsProcessDescendants, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "Killed" : "EndedByItself"); });

}  // namespace

TEST(WindowsProcess, InterruptIsCtrlCOnTheChildsConsole) {
  // A child that handles Ctrl-C ends by it, with its own status.
  auto obeying = startChild(childPlaying("ctrl-c"));
  // One that ignores it runs on until it is killed, and then reads as killed.
  auto ignoring = startChild(childPlaying("ignore-ctrl-c"));
  ASSERT_TRUE(obeying.has_value()) << obeying.error().message();
  ASSERT_TRUE(ignoring.has_value()) << ignoring.error().message();
  awaitReady(*obeying);
  awaitReady(*ignoring);

  platform::interruptProcess(*obeying);
  EXPECT_EQ(waitText(platform::waitProcess(*obeying)), "success");
  platform::interruptProcess(*obeying);  // after the wait: a no-op

  platform::interruptProcess(*ignoring);
  HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(ignoring->id()));
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(WaitForSingleObject(h, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  CloseHandle(h);
  platform::killProcess(*ignoring);
  EXPECT_EQ(waitText(platform::waitProcess(*ignoring)), "signal: killed");
}

TEST(WindowsProcess, ProgramLookup) {
  // A bare name is found on PATH with ".exe" added.
  auto cmd = platform::startProcess("cmd", {"/c", "exit 4"});
  ASSERT_TRUE(cmd.has_value()) << cmd.error().message();
  EXPECT_EQ(waitText(platform::waitProcess(*cmd)), "exit status 4");

  auto missing = platform::startProcess("tavrin-no-such-frpc", {"-c", "x"});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "exec: \"tavrin-no-such-frpc\": executable file not found in %PATH%");
  EXPECT_TRUE(missing.error().notExist());

  auto noFile = platform::startProcess("C:\\tavrin-missing\\frpc.exe", {});
  ASSERT_FALSE(noFile.has_value());
  EXPECT_TRUE(noFile.error().notExist());
  EXPECT_TRUE(noFile.error().message().starts_with("fork/exec C:\\tavrin-missing\\frpc.exe: "))
      << noFile.error().message();
}

TEST(WindowsProcess, StandardErrorThatNamesNothingIsReplacedBeforeAnythingIsOpened) {
  EXPECT_EQ(waitText(runChild(L"stale-stderr")), "success");
}

TEST(WindowsCommandLine, QuotingRoundTripsThroughTheSystemParser) {
  const std::wstring args[] = {
      L"plain", L"", L"two words", L"tail\\", L"tail\\\\", L"q\"uote", L"\\\"", L"\\\\\"", L"a\\b\\c",
      L"a\\\\b c\\", L"\"", L"\"\"", L"tab\tx", L"new\nline", L"C:\\Program Files\\x\\",
  };
  std::vector<std::wstring> all(std::begin(args), std::end(args));
  const std::wstring line = platform::win::buildCommandLine(L"C:\\Program Files\\frpc\\frpc.exe", all);
  int n = 0;
  LPWSTR* parsed = CommandLineToArgvW(line.c_str(), &n);
  ASSERT_NE(parsed, nullptr);
  ASSERT_EQ(static_cast<size_t>(n), all.size() + 1) << narrow(line);
  EXPECT_EQ(std::wstring(parsed[0]), L"C:\\Program Files\\frpc\\frpc.exe");
  for (size_t i = 0; i < all.size(); ++i) EXPECT_EQ(std::wstring(parsed[i + 1]), all[i]) << i << ": " << narrow(line);
  LocalFree(parsed);

  const struct {
    const wchar_t* arg;
    const wchar_t* quoted;
  } forms[] = {
      {L"plain", L"plain"}, {L"", L"\"\""}, {L"a b", L"\"a b\""}, {L"a\\b", L"a\\b"},
      {L"a b\\", L"\"a b\\\\\""}, {L"q\"", L"\"q\\\"\""}, {L"x\\\"", L"\"x\\\\\\\"\""},
  };
  for (const auto& f : forms) EXPECT_EQ(platform::win::quoteArg(f.arg), f.quoted) << narrow(f.arg);
}

TEST(WindowsCommandLine, EnvironmentBlockDropsNamesWithoutRegardToCase) {
  const wchar_t env[] = L"=C:=C:\\work\0PATH=C:\\bin\0Http_Proxy=x\0KEEP=a=b\0\0";
  const std::wstring block = platform::win::environmentWithout(env, {L"HTTP_PROXY", L"=C:", L"MISSING"});
  EXPECT_EQ(block, std::wstring(L"PATH=C:\\bin\0KEEP=a=b\0\0", 22));
  const std::wstring none = platform::win::environmentWithout(L"A=1\0\0", {L"a"});
  EXPECT_EQ(none, std::wstring(L"\0\0", 2));
}
