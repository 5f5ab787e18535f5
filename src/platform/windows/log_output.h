// Log lines of a console run on Windows: written without ever holding the agent.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/system.h"

namespace tavrin::platform::win {

// Lines handed to `write` by a thread of the queue's own, through a queue of
// at most `capacity` bytes. A reader that stops reading (a pipe nobody
// drains, a console held by a selection in its window) then holds only that
// thread: a line that finds the queue full is dropped and counted, and the
// first line queued again is preceded by a WARN line saying how many were
// dropped.
class LogQueue {
 public:
  LogQueue(void (*write)(std::string_view), size_t capacity) : write_(write), capacity_(capacity) {}
  // Waits for the thread: only for a queue whose writes come to an end.
  ~LogQueue();
  LogQueue(const LogQueue&) = delete;
  LogQueue& operator=(const LogQueue&) = delete;

  // False when no thread could be started.
  bool start();
  void push(std::string_view text);
  // Waits up to `wait` for every queued line to be written; true when they were.
  bool flush(std::chrono::milliseconds wait);

 private:
  void run();

  void (*const write_)(std::string_view);
  const size_t capacity_;
  std::mutex mu_;
  std::condition_variable queued_;
  std::condition_variable drained_;
  std::deque<std::string> lines_;
  size_t bytes_ = 0;  // queued or being written
  uint64_t dropped_ = 0;
  bool quit_ = false;
  Thread thread_;
};

// The agent's log lines go to `write` (the console's writer or the standard
// error handle's) through a queue of 64 KiB; without a thread to write them,
// as they come.
void useQueuedLogOutput(void (*write)(std::string_view));

// Gives the queued lines up to two seconds to be written: at the end of the
// run, so that its last lines reach a reader that reads.
void flushQueuedLogOutput();

}  // namespace tavrin::platform::win
