#include "platform/windows/log_output.h"

#include <utility>

#include "base/log.h"

namespace tavrin::platform::win {

namespace {

constexpr size_t kQueueBytes = 64 * 1024;
constexpr auto kFlushWait = std::chrono::seconds(2);

// Never destroyed: its thread may still be inside a write at exit.
LogQueue* gQueue = nullptr;

}  // namespace

LogQueue::~LogQueue() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    quit_ = true;
  }
  queued_.notify_all();
  if (thread_.joinable()) thread_.join();
}

bool LogQueue::start() {
  auto started = Thread::start("the log writer", [this] { run(); });
  if (!started) return false;
  thread_ = std::move(*started);
  return true;
}

void LogQueue::run() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    queued_.wait(lock, [&] { return quit_ || !lines_.empty(); });
    if (lines_.empty()) return;  // quit_, with every line written
    std::string line = std::move(lines_.front());
    lines_.pop_front();
    lock.unlock();
    write_(line);
    lock.lock();
    bytes_ -= line.size();
    if (bytes_ == 0) drained_.notify_all();
  }
}

void LogQueue::push(std::string_view text) {
  std::lock_guard<std::mutex> lock(mu_);
  std::string line;
  if (dropped_ > 0) {
    // The note and the line go as one, so that nothing comes between.
    line = formatLogLine(localTimeText(), LogLevel::warn, "log lines dropped",
                         {attr("count", static_cast<int64_t>(dropped_))});
    line.push_back('\n');
  }
  if (bytes_ + line.size() + text.size() > capacity_) {
    ++dropped_;
    return;
  }
  line.append(text);
  dropped_ = 0;
  bytes_ += line.size();
  lines_.push_back(std::move(line));
  queued_.notify_one();
}

bool LogQueue::flush(std::chrono::milliseconds wait) {
  std::unique_lock<std::mutex> lock(mu_);
  return drained_.wait_for(lock, wait, [&] { return bytes_ == 0; });
}

void useQueuedLogOutput(void (*write)(std::string_view)) {
  auto* queue = new LogQueue(write, kQueueBytes);
  if (!queue->start()) {
    delete queue;
    setLogWriter(write);
    return;
  }
  gQueue = queue;
  setLogWriter([](std::string_view text) { gQueue->push(text); });
}

void flushQueuedLogOutput() {
  if (gQueue) (void)gQueue->flush(kFlushWait);
}

}  // namespace tavrin::platform::win
