// The connection watch on real loopback TCP connections: what the system took
// in counts whether or not anyone read it, and a transfer blocked in a read
// (as libcurl is while a peer keeps it busy) is ended by the watch's own
// thread on the stop or the deadline.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "base/cancel.h"
#include "http/connection_watch.h"
#include "platform/platform.h"

namespace tavrin {
namespace {

using namespace std::chrono_literals;
using Clock = ConnectionWatch::Clock;
using End = ConnectionWatch::End;

// Both ends of a TCP connection over 127.0.0.1; the client end is the one
// watched, and is closed by the watch or by the test.
struct Connection {
  int client = -1;
  int server = -1;

  Connection() {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), len), 0);
    EXPECT_EQ(::listen(listener, 1), 0);
    EXPECT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    client = ::socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&addr), len), 0);
    server = ::accept(listener, nullptr, nullptr);
    ::close(listener);
  }
  ~Connection() { ::close(server); }

  platform::SocketHandle handle() const { return static_cast<platform::SocketHandle>(client); }
  void send(size_t n) const {
    const std::string bytes(n, 'x');
    ASSERT_EQ(::send(server, bytes.data(), n, 0), static_cast<ssize_t>(n));
  }
  // Waits until the system has taken in `n` bytes on the client end.
  void waitReceived(uint64_t n) const {
    const auto deadline = Clock::now() + 10s;
    while (platform::socketBytesReceived(handle()).value_or(0) < n && Clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(platform::socketBytesReceived(handle()), n);
  }
};

// A read on the client end as libcurl would make it, blocked until data or
// the end of the connection arrives.
std::future<ssize_t> blockedRead(const Connection& c) {
  return std::async(std::launch::async, [fd = c.client] {
    char buf[64];
    return ::recv(fd, buf, sizeof buf, 0);
  });
}

TEST(ConnectionWatch, CountsWhatTheSystemTookInFromTheTransferStart) {
  ConnectionWatch watch;
  CancelContext ctx;
  Connection kept, closedEarly;
  if (!platform::socketBytesReceived(kept.handle())) {
    ::close(kept.client);
    ::close(closedEarly.client);
    GTEST_SKIP() << "no byte count of a connection here (an emulator's system calls)";
  }
  watch.opened(kept.handle());
  kept.send(700);  // before the transfer: not its bytes
  kept.waitReceived(700);

  watch.begin(ctx, Clock::now() + 60s, 2000);
  watch.opened(closedEarly.handle());
  closedEarly.send(900);
  closedEarly.waitReceived(900);
  watch.closed(closedEarly.handle());  // its bytes stay counted
  kept.send(1000);
  kept.waitReceived(1700);
  EXPECT_EQ(watch.check(), End::none);  // 1900 of 2000, none of it read
  kept.send(101);
  kept.waitReceived(1801);
  EXPECT_EQ(watch.check(), End::wireLimit);
  // The connection is shut down: a read returns its end at once.
  char buf[4096];
  while (::recv(kept.client, buf, sizeof buf, MSG_DONTWAIT) > 0) {
  }
  EXPECT_EQ(::recv(kept.client, buf, sizeof buf, 0), 0);
  EXPECT_EQ(watch.finish().taken, 2001u);
  // Closed with a reset: the peer's next write fails at once, where after an
  // orderly close it would go on into a window that never opens again.
  watch.closed(kept.handle());
  EXPECT_EQ(::send(kept.server, "x", 1, MSG_NOSIGNAL), -1);
  EXPECT_TRUE(errno == ECONNRESET || errno == EPIPE) << errno;
}

TEST(ConnectionWatch, DeliveredBytesCountWhereTheyExceedTheSystemCount) {
  ConnectionWatch watch;
  CancelContext ctx;
  watch.begin(ctx, Clock::now() + 60s, 100);
  watch.addDelivered(100);
  EXPECT_EQ(watch.check(), End::none);
  watch.addDelivered(1);
  EXPECT_EQ(watch.check(), End::wireLimit);
  EXPECT_EQ(watch.finish().taken, 101u);
}

struct BlockedCase {
  const char* name;
  bool cancel;
  End end;
};

class ConnectionWatchEnds : public ::testing::TestWithParam<BlockedCase> {};

TEST_P(ConnectionWatchEnds, ATransferBlockedInARead) {
  ConnectionWatch watch;
  CancelContext ctx;
  Connection c;
  watch.opened(c.handle());
  const bool cancel = GetParam().cancel;
  watch.begin(ctx, Clock::now() + (cancel ? 600s : 200ms), 1 << 20);
  auto read = blockedRead(c);
  if (cancel) ctx.cancel();
  // No callback of the transfer's own comes: the watch's thread ends it.
  ASSERT_EQ(read.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(read.get(), 0);
  EXPECT_EQ(watch.finish().end, GetParam().end);
  watch.closed(c.handle());
}

INSTANTIATE_TEST_SUITE_P(Cases, ConnectionWatchEnds,
                         ::testing::Values(BlockedCase{"stop", true, End::cancelled},
                                           BlockedCase{"deadline", false, End::timedOut}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tavrin
