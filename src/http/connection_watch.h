// What a transfer takes from its connections, and the end of a transfer that
// libcurl holds inside one call.
//
// libcurl counts no HTTP/2 framing, padding or TLS record as received, and
// while a peer keeps a connection busy it can stay inside one call for long
// stretches without calling back. The watch knows every connection socket
// libcurl opens (through its socket callbacks) and counts what the system
// took in on them. A transfer ends once it has taken more than its
// allowance, passed its deadline or been cancelled: checked whenever libcurl
// calls back, and every 100 ms by a thread that lives as long as the
// transfer, which then shuts the sockets down so that whatever libcurl does
// with them fails at once, and closing them resets their connections (a
// peer still sending would otherwise be left waiting on a closed window).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>

#include "base/cancel.h"
#include "platform/platform.h"

namespace tavrin {

class ConnectionWatch {
 public:
  using Clock = std::chrono::steady_clock;
  // Why the watch ended a transfer.
  enum class End { none, wireLimit, cancelled, timedOut };

  ConnectionWatch() = default;
  ~ConnectionWatch();
  ConnectionWatch(const ConnectionWatch&) = delete;
  ConnectionWatch& operator=(const ConnectionWatch&) = delete;

  // libcurl's socket callbacks, on the transfer's thread. `closed` closes the
  // socket.
  void opened(platform::SocketHandle s);
  void closed(platform::SocketHandle s);

  // One transfer, from its start to its end. `allowance` is what it may take
  // from its connections; `deadline` is when the watch ends it at the latest.
  void begin(const CancelContext& ctx, Clock::time_point deadline, uint64_t allowance);
  // Bytes of the transfer's body and headers as libcurl hands them over: the
  // count where the system keeps none of its own. On the transfer's thread.
  void addDelivered(uint64_t n) { delivered_.fetch_add(n, std::memory_order_relaxed); }
  // The checks, from the transfer's thread: ends the transfer when one fails.
  End check();
  struct Outcome {
    End end = End::none;
    uint64_t taken = 0;  // bytes the transfer took from its connections
  };
  // Ends the transfer's watch; what the watch saw of it.
  Outcome finish();

 private:
  struct Socket {
    uint64_t base = 0;  // the system's count when the transfer began, or 0
    bool shutDown = false;  // by the watch: closed with a reset
  };
  uint64_t takenLocked();
  End checkLocked();
  void run();

  std::mutex mu_;  // guards everything below except delivered_
  std::condition_variable cv_;
  std::map<platform::SocketHandle, Socket> sockets_;
  uint64_t takenByClosed_ = 0;  // by sockets closed during the transfer
  std::atomic<uint64_t> delivered_{0};
  bool active_ = false;
  const CancelContext* ctx_ = nullptr;
  Clock::time_point deadline_;
  uint64_t allowance_ = 0;
  End end_ = End::none;
  platform::Thread thread_;
};

}  // namespace tavrin
