#include "http/connection_watch.h"

#include <algorithm>

namespace tavrin {
namespace {

constexpr auto kWatchInterval = std::chrono::milliseconds(100);

}  // namespace

ConnectionWatch::~ConnectionWatch() {
  if (active_) (void)finish();
}

void ConnectionWatch::opened(platform::SocketHandle s) {
  std::lock_guard<std::mutex> lock(mu_);
  sockets_[s] = Socket{};  // counted from its first byte
}

void ConnectionWatch::closed(platform::SocketHandle s) {
  // Closed under the lock: the watch's thread never shuts down a number that
  // the system has already given to another socket.
  std::lock_guard<std::mutex> lock(mu_);
  bool reset = false;
  if (auto it = sockets_.find(s); it != sockets_.end()) {
    if (active_) {
      const uint64_t now = platform::socketBytesReceived(s).value_or(it->second.base);
      takenByClosed_ += now - std::min(now, it->second.base);
    }
    reset = it->second.shutDown;
    sockets_.erase(it);
  }
  platform::closeSocket(s, reset);
}

void ConnectionWatch::begin(const CancelContext& ctx, Clock::time_point deadline, uint64_t allowance) {
  std::unique_lock<std::mutex> lock(mu_);
  // Connections kept from earlier transfers count from here on.
  for (auto& [s, sock] : sockets_) sock.base = platform::socketBytesReceived(s).value_or(0);
  takenByClosed_ = 0;
  delivered_.store(0, std::memory_order_relaxed);
  ctx_ = &ctx;
  deadline_ = deadline;
  allowance_ = allowance;
  end_ = End::none;
  active_ = true;
  // A thread for the transfer alone: nothing of it stays between transfers.
  // Without one (no process slot left) the checks still run whenever libcurl
  // calls back.
  if (auto t = platform::Thread::start("the connection watch", [this] { run(); })) thread_ = std::move(*t);
}

uint64_t ConnectionWatch::takenLocked() {
  uint64_t counted = takenByClosed_;
  for (const auto& [s, sock] : sockets_) {
    if (auto now = platform::socketBytesReceived(s)) counted += *now - std::min(*now, sock.base);
  }
  // What libcurl delivered came from the connections too: where the system
  // counts nothing, it is the count.
  return std::max(counted, delivered_.load(std::memory_order_relaxed));
}

ConnectionWatch::End ConnectionWatch::checkLocked() {
  if (!active_ || end_ != End::none) return end_;
  if (takenLocked() > allowance_) {
    end_ = End::wireLimit;
  } else if (ctx_->cancelled()) {
    end_ = End::cancelled;
  } else if (Clock::now() > deadline_) {
    end_ = End::timedOut;
  } else {
    return End::none;
  }
  for (auto& [s, sock] : sockets_) {
    platform::shutdownSocket(s);
    sock.shutDown = true;
  }
  return end_;
}

ConnectionWatch::End ConnectionWatch::check() {
  std::lock_guard<std::mutex> lock(mu_);
  return checkLocked();
}

ConnectionWatch::Outcome ConnectionWatch::finish() {
  Outcome out;
  {
    std::lock_guard<std::mutex> lock(mu_);
    out = Outcome{end_, takenLocked()};
    active_ = false;
    ctx_ = nullptr;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
  return out;
}

void ConnectionWatch::run() {
  std::unique_lock<std::mutex> lock(mu_);
  while (active_) {
    cv_.wait_for(lock, kWatchInterval);
    if (active_) (void)checkLocked();
  }
}

}  // namespace tavrin
