#include "http/host_resolver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

using namespace tavrin;
using namespace std::chrono_literals;
using Clock = HostResolver::Clock;

namespace {

// Far enough off that only a hang would reach it.
Clock::time_point generousDeadline() { return Clock::now() + 60s; }

// A lookup that answers from the test: counts its calls, and once `hold`
// is set, waits until `release()` before it answers.
struct FakeLookup {
  std::mutex mu;
  std::condition_variable cv;
  int calls = 0;
  bool hold = false;
  Result<std::vector<std::string>> answer = std::vector<std::string>{"192.0.2.1", "2001:db8::1"};

  void release() {
    std::lock_guard<std::mutex> lk(mu);
    hold = false;
    cv.notify_all();
  }
  // Waits until the lookup has been called `n` times.
  void awaitCalls(int n) {
    std::unique_lock<std::mutex> lk(mu);
    cv.wait(lk, [&] { return calls >= n; });
  }
  int callCount() {
    std::lock_guard<std::mutex> lk(mu);
    return calls;
  }
};

// The resolver with the fake lookup and a clock the test moves.
struct Fixture {
  std::shared_ptr<FakeLookup> fake = std::make_shared<FakeLookup>();
  std::shared_ptr<std::atomic<Clock::rep>> ticks = std::make_shared<std::atomic<Clock::rep>>(0);
  HostResolver resolver{[fake = fake](const std::string&) {
                          std::unique_lock<std::mutex> lk(fake->mu);
                          ++fake->calls;
                          fake->cv.notify_all();
                          fake->cv.wait(lk, [&] { return !fake->hold; });
                          return fake->answer;
                        },
                        [ticks = ticks] { return Clock::time_point(Clock::duration(ticks->load())); }};

  void advance(Clock::duration d) { *ticks += d.count(); }
};

}  // namespace

TEST(HostResolver, AnswerIsKeptForTheCacheTime) {
  Fixture f;
  CancelContext ctx;
  auto first = f.resolver.lookUp(ctx, "Example.COM", generousDeadline());
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, (std::vector<std::string>{"192.0.2.1", "2001:db8::1"}));

  f.advance(HostResolver::kCacheTime - 1s);
  auto cached = f.resolver.lookUp(ctx, "example.com", generousDeadline());
  ASSERT_TRUE(cached.has_value());
  EXPECT_EQ(*cached, *first);
  EXPECT_EQ(f.fake->callCount(), 1);

  f.advance(1s);
  ASSERT_TRUE(f.resolver.lookUp(ctx, "example.com", generousDeadline()).has_value());
  EXPECT_EQ(f.fake->callCount(), 2);
  // Another name is looked up on its own.
  ASSERT_TRUE(f.resolver.lookUp(ctx, "other.example", generousDeadline()).has_value());
  EXPECT_EQ(f.fake->callCount(), 3);
}

TEST(HostResolver, FailedLookupIsNotKept) {
  Fixture f;
  f.fake->answer = fail("no such host");
  CancelContext ctx;
  auto r = f.resolver.lookUp(ctx, "nothing.invalid", generousDeadline());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), HostResolver::End::failed);

  f.fake->answer = std::vector<std::string>{"192.0.2.7"};
  auto again = f.resolver.lookUp(ctx, "nothing.invalid", generousDeadline());
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, std::vector<std::string>{"192.0.2.7"});
  EXPECT_EQ(f.fake->callCount(), 2);
}

TEST(HostResolver, CancelEndsTheWaitForAHangingLookup) {
  Fixture f;
  f.fake->hold = true;
  CancelContext ctx;
  std::optional<std::expected<std::vector<std::string>, HostResolver::End>> result;
  std::thread waiter([&] { result = f.resolver.lookUp(ctx, "hangs.example", generousDeadline()); });
  f.fake->awaitCalls(1);
  ctx.cancel();
  waiter.join();
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(result->has_value());
  EXPECT_EQ(result->error(), HostResolver::End::cancelled);

  // The lookup still hangs: a later request waits for that one rather than
  // start another, and gives up at its own deadline.
  CancelContext next;
  auto timedOut = f.resolver.lookUp(next, "hangs.example", Clock::now());
  ASSERT_FALSE(timedOut.has_value());
  EXPECT_EQ(timedOut.error(), HostResolver::End::timedOut);
  EXPECT_EQ(f.fake->callCount(), 1);

  // Once it answers, that answer counts.
  f.fake->release();
  auto answered = f.resolver.lookUp(next, "hangs.example", generousDeadline());
  ASSERT_TRUE(answered.has_value());
  EXPECT_EQ(answered->front(), "192.0.2.1");
  EXPECT_EQ(f.fake->callCount(), 1);
}

TEST(HostResolver, AlreadyCancelledContextDoesNotWait) {
  Fixture f;
  f.fake->hold = true;
  CancelContext ctx;
  ctx.cancel();
  auto r = f.resolver.lookUp(ctx, "hangs.example", generousDeadline());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), HostResolver::End::cancelled);
  f.fake->release();
}
