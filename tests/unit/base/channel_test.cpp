// The loop's wait on a channel: a nudge wakes it once, after an item and the
// cancellation in precedence, and one that came before the wait is kept.
#include "base/channel.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

#include "base/cancel.h"

using namespace tavrin;
using namespace std::chrono_literals;
using Woke = Channel<int>::Woke;

namespace {

Woke waitOnce(Channel<int>& ch, CancelContext& ctx, std::optional<int>& out,
              std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max()) {
  return ch.popOrCancel(ctx, deadline, out);
}

}  // namespace

TEST(ChannelNudge, WakesOneWaitAfterItemsAndTheCancellation) {
  Channel<int> ch(4);
  CancelContext ctx;
  std::optional<int> out;

  // Kept until a wait takes it; two nudges before it count as one.
  ch.nudge();
  ch.nudge();
  EXPECT_EQ(waitOnce(ch, ctx, out), Woke::nudged);
  EXPECT_EQ(waitOnce(ch, ctx, out, std::chrono::steady_clock::now() + 20ms), Woke::deadline);

  // An item goes first, the nudge waits for the next wait.
  ch.nudge();
  ASSERT_TRUE(ch.tryPost(7));
  EXPECT_EQ(waitOnce(ch, ctx, out), Woke::item);
  EXPECT_EQ(out, 7);
  EXPECT_EQ(waitOnce(ch, ctx, out), Woke::nudged);

  // A nudge from another thread ends a wait with no deadline.
  std::thread other([&ch] {
    std::this_thread::sleep_for(20ms);
    ch.nudge();
  });
  EXPECT_EQ(waitOnce(ch, ctx, out), Woke::nudged);
  other.join();

  // The cancellation goes before a nudge.
  ch.nudge();
  ctx.cancel();
  EXPECT_EQ(waitOnce(ch, ctx, out), Woke::cancelled);
}
