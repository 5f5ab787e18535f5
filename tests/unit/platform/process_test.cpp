// Child processes on every system: watching many children from one waiting
// thread, children that ended before their watch, and starts dropped
// unfinished. Each child waits at a gate of its own until the test lets it
// go, so the test decides the order in which they end; child_process.h
// holds what differs between the systems.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <string>
#include <utility>
#include <vector>

#include "base/channel.h"
#include "platform/platform.h"
#include "platform/process_access.h"
#include "row_names.h"
#include "test_support.h"

#include "platform/child_process.h"

using namespace tavrin;
using namespace testing_support;
using namespace std::chrono_literals;

namespace {

TEST(ProcessWatch, ManyChildrenEndingInAnyOrderAreReportedAsTheyEndWithTheirOwnStatus) {
  TempDir dir;
  const WatchScenario s = runWatchScenario(dir);
  EXPECT_EQ(s.ends, expectedWatchEnds());
  // One waiting thread for all of them (started here if no earlier test did).
  if (oneWaitingThread()) EXPECT_LE(s.threadsAfter, s.threadsBefore + 1);
  expectChildrenReaped(s.children);
}

class EndedBeforeWatch : public ::testing::TestWithParam<ChildEnd> {};

TEST_P(EndedBeforeWatch, ChildThatEndedBeforeItsWatchIsReported) {
  const ChildEnd& c = GetParam();
  auto child = startChild(childEnding(c.how));
  ASSERT_TRUE(child) << child.error().message();
  // Ended, not reaped: a zombie on POSIX when the watch begins.
  awaitEndUnreaped(*child);
  auto reports = std::make_shared<Channel<std::string>>(1);
  ASSERT_TRUE(platform::watchProcess(*child, [reports](Result<void> r) { reports->tryPost(waitText(r)); }));
  auto report = reports->popUntil(std::chrono::steady_clock::now() + 30s);
  ASSERT_TRUE(report) << "no report";
  EXPECT_EQ(*report, c.report);
  expectChildrenReaped({*child});
}

INSTANTIATE_TEST_SUITE_P(Rows, EndedBeforeWatch, ::testing::ValuesIn(immediateEnds()),
                         testing_support::rowsNamedBy([](const ChildEnd& c) { return c.how; }));

// A start that nobody finishes is finished, and its child killed and
// reaped, when it is dropped: whether its exec succeeded or failed.
class DroppedStart : public ::testing::TestWithParam<ChildCommand> {};

TEST_P(DroppedStart, DroppedUnfinishedStartLeavesNoChild) {
  const ChildCommand& c = GetParam();
  auto b = beginChild(c);
  ASSERT_TRUE(b) << b.error().message();
  platform::ProcessStart moved = std::move(*b);
  EXPECT_FALSE(b->pending());
  ASSERT_TRUE(moved.pending());
  const ChildByID child(platform::ProcessAccess::id(moved));
  // The drop returns once the child is reaped, which takes the kill.
  std::promise<void> dropped;
  std::future<void> done = dropped.get_future();
  std::thread dropper([start = std::move(moved), &dropped]() mutable {
    { platform::ProcessStart gone = std::move(start); }
    dropped.set_value();
  });
  if (done.wait_for(20s) != std::future_status::ready) {
    child.kill();
    dropper.join();
    FAIL() << "the dropped start's child was not killed";
  }
  dropper.join();
  child.expectEndedAndReaped();
  expectChildrenReaped({});
}

INSTANTIATE_TEST_SUITE_P(Rows, DroppedStart, ::testing::ValuesIn(droppedStartChildren()),
                         testing_support::rowsNamedBy([](const ChildCommand& c) { return c.program; }));

}  // namespace
