// Child processes on Windows. The child is this test program itself: started
// with TAVRIN_TEST_CHILD set, it acts out that part before any test runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/channel.h"
#include "base/log.h"
#include "platform/platform.h"
#include "platform/process_access.h"
#include "platform/windows/command_line.h"
#include "platform/windows/win_util.h"
#include "test_support.h"

#include <shellapi.h>
#include <tlhelp32.h>

using namespace tavrin;
using platform::win::narrow;
using platform::win::widen;

namespace {

constexpr wchar_t kChildVar[] = L"TAVRIN_TEST_CHILD";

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
// The event by which a Ctrl-C child tells that its handler is in place.
std::wstring readyEventName(DWORD pid) { return L"Local\\tavrin-test-ctrl-c-ready-" + std::to_wstring(pid); }

void tellReady() {
  // Left open: the event lives as long as this child, for the parent to see.
  HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, readyEventName(GetCurrentProcessId()).c_str());
  if (ready) SetEvent(ready);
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

std::string selfPath() {
  wchar_t buf[MAX_PATH];
  const DWORD n = GetModuleFileNameW(nullptr, buf, MAX_PATH);
  return narrow(std::wstring_view(buf, n));
}

// Runs this program as a child with `part` and `args`; returns the wait result.
Result<void> runChild(const std::wstring& part, const std::vector<std::string>& args = {},
                      const std::vector<std::string>& dropEnv = {}) {
  SetEnvironmentVariableW(kChildVar, part.c_str());
  auto started = platform::startProcess(selfPath(), args, dropEnv);
  SetEnvironmentVariableW(kChildVar, nullptr);
  if (!started) return fail(started.error());
  return platform::waitProcess(*started);
}

std::string waitText(const Result<void>& r) { return r ? "success" : r.error().message(); }

}  // namespace

TEST(WindowsProcess, ExitStatusIsReportedAsUnsignedDecimal) {
  const struct {
    const wchar_t* part;
    const char* result;
  } cases[] = {
      {L"exit:0", "success"},
      {L"exit:3", "exit status 3"},
      {L"exit:3221225477", "exit status 3221225477"},  // 0xC0000005, an access violation
  };
  for (const auto& c : cases) EXPECT_EQ(waitText(runChild(c.part)), c.result) << narrow(c.part);
  (void)kChildActs;
}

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
  SetEnvironmentVariableW(kChildVar, L"sleep");
  auto started = platform::startProcess(selfPath(), {});
  SetEnvironmentVariableW(kChildVar, nullptr);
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

TEST(WindowsProcess, InterruptIsCtrlCOnTheChildsConsole) {
  // A child that handles Ctrl-C ends by it, with its own status.
  SetEnvironmentVariableW(kChildVar, L"ctrl-c");
  auto obeying = platform::startProcess(selfPath(), {});
  // One that ignores it runs on until it is killed, and then reads as killed.
  SetEnvironmentVariableW(kChildVar, L"ignore-ctrl-c");
  auto ignoring = platform::startProcess(selfPath(), {});
  SetEnvironmentVariableW(kChildVar, nullptr);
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

namespace {

size_t threadCount() {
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
}

}  // namespace

TEST(WindowsProcess, WatchedChildrenEndingInAnyOrderAreReportedAsTheyEndWithTheirOwnStatus) {
  // Each child waits for an event of its own, so the test chooses the order
  // of the ends; the last one is killed instead.
  const struct {
    unsigned code;
    const char* result;
  } cases[] = {
      {0, "success"}, {3, "exit status 3"}, {1, "exit status 1"}, {3221225477u, "exit status 3221225477"},
      {255, "exit status 255"}, {9, "exit status 9"}, {2, "exit status 2"}, {0, "signal: killed"},
  };
  constexpr size_t kCount = std::size(cases);
  const size_t oneByOne[] = {5, 7, 2, 0, 3};
  const size_t together[] = {1, 4, 6};
  auto reports = std::make_shared<Channel<std::pair<size_t, std::string>>>(kCount);
  std::vector<HANDLE> events;
  std::vector<platform::ProcessHandle> children;
  const size_t threadsBefore = threadCount();
  for (size_t i = 0; i < kCount; ++i) {
    const std::wstring name = L"Local\\tavrin-watch-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                              std::to_wstring(i);
    events.push_back(CreateEventW(nullptr, TRUE, FALSE, name.c_str()));
    ASSERT_NE(events.back(), nullptr);
    SetEnvironmentVariableW(kChildVar, (L"await:" + name + L":" + std::to_wstring(cases[i].code)).c_str());
    auto child = platform::startProcess(selfPath(), {});
    SetEnvironmentVariableW(kChildVar, nullptr);
    ASSERT_TRUE(child.has_value()) << child.error().message();
    ASSERT_TRUE(platform::watchProcess(*child, [reports, i](Result<void> r) {
      reports->tryPost({i, waitText(r)});
    }));
    children.push_back(*child);
  }
  // One waiting thread for all of them (started here if no earlier test did).
  EXPECT_LE(threadCount(), threadsBefore + 1);

  auto end = [&](size_t i) {
    if (std::string(cases[i].result) == "signal: killed") {
      platform::killProcess(children[i]);
    } else {
      SetEvent(events[i]);
    }
  };
  auto take = [&]() -> std::string {
    auto r = reports->popUntil(std::chrono::steady_clock::now() + std::chrono::seconds(30));
    return r ? std::to_string(r->first) + "=" + r->second : "no report";
  };
  for (size_t i : oneByOne) {
    end(i);
    EXPECT_EQ(take(), std::to_string(i) + "=" + cases[i].result);
  }
  // Ended at the same moment, they may be seen in any order.
  std::vector<std::string> got, want;
  for (size_t i : together) {
    end(i);
    want.push_back(std::to_string(i) + "=" + cases[i].result);
  }
  for (size_t k = 0; k < std::size(together); ++k) got.push_back(take());
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, want);
  // Each was reaped: its handle is gone from the agent's list.
  for (auto& c : children) EXPECT_FALSE(platform::waitProcess(c).has_value());
  for (HANDLE e : events) CloseHandle(e);
}

TEST(WindowsProcess, ChildThatEndedBeforeItsWatchIsReported) {
  SetEnvironmentVariableW(kChildVar, L"exit:5");
  auto child = platform::startProcess(selfPath(), {});
  SetEnvironmentVariableW(kChildVar, nullptr);
  ASSERT_TRUE(child.has_value()) << child.error().message();
  HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(child->id()));
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(WaitForSingleObject(h, 30000), static_cast<DWORD>(WAIT_OBJECT_0));
  CloseHandle(h);
  auto reports = std::make_shared<Channel<std::string>>(1);
  ASSERT_TRUE(platform::watchProcess(*child, [reports](Result<void> r) { reports->tryPost(waitText(r)); }));
  auto report = reports->popUntil(std::chrono::steady_clock::now() + std::chrono::seconds(30));
  ASSERT_TRUE(report) << "no report";
  EXPECT_EQ(*report, "exit status 5");
}

TEST(WindowsProcess, DroppedUnfinishedStartLeavesNoChild) {
  SetEnvironmentVariableW(kChildVar, L"sleep");
  auto begun = platform::beginProcess(selfPath(), {});
  SetEnvironmentVariableW(kChildVar, nullptr);
  ASSERT_TRUE(begun.has_value()) << begun.error().message();
  ASSERT_TRUE(begun->pending());
  HANDLE h = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE,
                         static_cast<DWORD>(platform::ProcessAccess::id(*begun)));
  ASSERT_NE(h, nullptr);
  { platform::ProcessStart dropped = std::move(*begun); }
  EXPECT_FALSE(begun->pending());
  // Killed and waited for by the drop: its end is there at once.
  EXPECT_EQ(WaitForSingleObject(h, 0), static_cast<DWORD>(WAIT_OBJECT_0));
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeProcess(h, &code));
  EXPECT_NE(code, static_cast<DWORD>(STILL_ACTIVE));
  CloseHandle(h);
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
