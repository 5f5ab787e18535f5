// Stop requests on Windows and the service's log file, through the entry
// points the system calls.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "base/cancel.h"
#include "platform/platform.h"
#include "platform/windows/stop_control.h"
#include "platform/windows/win_test_support.h"
#include "test_support.h"

using namespace tavrin;
using namespace std::chrono_literals;
namespace win = tavrin::platform::win;

namespace {

using testing_support::readWhole;

}  // namespace

TEST(WindowsStop, ConsoleEventsCancelTheRegisteredRunOnly) {
  // No run registered: the default handler (which ends the process) decides.
  EXPECT_FALSE(win::onConsoleControl(CTRL_C_EVENT));
  for (DWORD event : {DWORD{CTRL_C_EVENT}, DWORD{CTRL_BREAK_EVENT}}) {
    CancelContext ctx;
    platform::StopSignalCapture capture(ctx);
    EXPECT_FALSE(ctx.cancelled());
    EXPECT_TRUE(win::onConsoleControl(event));
    EXPECT_TRUE(ctx.cancelled());
    EXPECT_TRUE(win::onConsoleControl(event));  // later ones are swallowed
  }
  EXPECT_FALSE(win::onConsoleControl(CTRL_BREAK_EVENT));
}

namespace {

class WindowsStopClose : public ::testing::TestWithParam<DWORD> {};

TEST_P(WindowsStopClose, CloseHoldsTheProcessUntilTheRunHasStopped) {
  const DWORD event = GetParam();
  CancelContext ctx;
  std::atomic<bool> returned{false};
  BOOL result = FALSE;
  std::thread handler;
  {
    platform::StopSignalCapture capture(ctx);
    handler = std::thread([&] {
      result = win::onConsoleControl(event);
      returned = true;
    });
    // The handler cancels, then waits for the capture's release.
    EXPECT_FALSE(ctx.sleepFor(std::chrono::duration_cast<Nanos>(60s))) << event;
    EXPECT_FALSE(returned.load()) << event;
  }
  handler.join();
  EXPECT_TRUE(result) << event;
}

INSTANTIATE_TEST_SUITE_P(Rows, WindowsStopClose,
                         ::testing::Values(DWORD{CTRL_CLOSE_EVENT}, DWORD{CTRL_LOGOFF_EVENT},
                                           DWORD{CTRL_SHUTDOWN_EVENT}),
                         [](const ::testing::TestParamInfo<DWORD>& info) {
                           switch (info.param) {
                             case CTRL_CLOSE_EVENT:
                               return std::string("Close");
                             case CTRL_LOGOFF_EVENT:
                               return std::string("Logoff");
                             default:
                               return std::string("Shutdown");
                           }
                         });

}  // namespace

TEST(WindowsStop, ServiceStopCancelsTheRunEvenWhenItComesFirst) {
  EXPECT_EQ(win::onServiceControl(SERVICE_CONTROL_INTERROGATE), static_cast<DWORD>(NO_ERROR));
  EXPECT_EQ(win::onServiceControl(SERVICE_CONTROL_PAUSE), static_cast<DWORD>(ERROR_CALL_NOT_IMPLEMENTED));
  // A shutdown comes as PRESHUTDOWN (the whole stop) or SHUTDOWN.
  for (const DWORD control : {SERVICE_CONTROL_PRESHUTDOWN, SERVICE_CONTROL_SHUTDOWN}) {
    CancelContext ctx;
    platform::StopSignalCapture capture(ctx);
    EXPECT_EQ(win::onServiceControl(control), static_cast<DWORD>(NO_ERROR)) << control;
    EXPECT_TRUE(ctx.cancelled()) << control;
  }
  // A stop before the run registered itself is kept for it, once.
  EXPECT_EQ(win::onServiceControl(SERVICE_CONTROL_STOP), static_cast<DWORD>(NO_ERROR));
  {
    CancelContext ctx;
    platform::StopSignalCapture capture(ctx);
    EXPECT_TRUE(ctx.cancelled());
  }
  CancelContext next;
  platform::StopSignalCapture capture(next);
  EXPECT_FALSE(next.cancelled());
}

TEST(WindowsStop, ParamChangeIsTheRegisteredRunsRefreshRequest) {
  // No run registered: the request is dropped, and the control still answered.
  EXPECT_FALSE(win::requestRefresh());
  EXPECT_EQ(win::onServiceControl(SERVICE_CONTROL_PARAMCHANGE), static_cast<DWORD>(NO_ERROR));
  int asked = 0;
  {
    CancelContext ctx;
    platform::StopSignalCapture capture(ctx, [&asked] { ++asked; });
    EXPECT_EQ(win::onServiceControl(SERVICE_CONTROL_PARAMCHANGE), static_cast<DWORD>(NO_ERROR));
    EXPECT_EQ(win::onServiceControl(SERVICE_CONTROL_PARAMCHANGE), static_cast<DWORD>(NO_ERROR));
    EXPECT_EQ(asked, 2);
    EXPECT_FALSE(ctx.cancelled());
  }
  // Released with the capture.
  EXPECT_EQ(win::onServiceControl(SERVICE_CONTROL_PARAMCHANGE), static_cast<DWORD>(NO_ERROR));
  EXPECT_EQ(asked, 2);
}

TEST(WindowsServiceLog, AppendsAndRotatesOnceAtTheCap) {
  testing_support::TempDir tmp;
  const std::filesystem::path log = tmp / "tavrin-agent.log";
  const std::wstring path = log.wstring();
  const std::string line(40, 'x');
  for (int i = 0; i < 3; ++i) win::appendRotatingLog(path, line + std::to_string(i) + "\n", 100);
  // Two lines fit under 100 bytes; the third moves them to ".1".
  EXPECT_EQ(readWhole(log), line + "2\n");
  EXPECT_EQ(readWhole(tmp / "tavrin-agent.log.1"), line + "0\n" + line + "1\n");
  // Only one older file is kept.
  for (int i = 3; i < 6; ++i) win::appendRotatingLog(path, line + std::to_string(i) + "\n", 100);
  EXPECT_EQ(readWhole(log), line + "4\n" + line + "5\n");
  EXPECT_EQ(readWhole(tmp / "tavrin-agent.log.1"), line + "2\n" + line + "3\n");
  testing_support::expectPrivate(log.string(), false);
}
