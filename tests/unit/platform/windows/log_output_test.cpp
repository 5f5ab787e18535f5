// The queue that carries a console run's log lines to a reader that may stop
// reading: callers never wait for the write, the queue stays within its
// bound, and what it dropped is said on the next line that gets in.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "platform/windows/log_output.h"

using tavrin::platform::win::LogQueue;
using namespace std::chrono_literals;

namespace {

// A reader that takes nothing until the test lets it.
struct Reader {
  std::mutex mu;
  std::condition_variable cv;
  bool reading = false;
  std::vector<std::string> written;
};
Reader* gReader = nullptr;

void stuckUntilLetGo(std::string_view text) {
  std::unique_lock<std::mutex> lock(gReader->mu);
  gReader->cv.wait(lock, [] { return gReader->reading; });
  gReader->written.emplace_back(text);
}

TEST(LogQueue, AStuckReaderHoldsNoCallerAndWhatWasDroppedIsSaid) {
  Reader reader;
  gReader = &reader;
  const std::string line(39, 'a');
  {
    LogQueue q(stuckUntilLetGo, 100);
    ASSERT_TRUE(q.start());
    auto pushed = std::async(std::launch::async, [&] {
      for (char c : {'1', '2', '3', '4'}) q.push(line + c);  // room for two
    });
    ASSERT_EQ(pushed.wait_for(30s), std::future_status::ready);
    EXPECT_FALSE(q.flush(10ms));  // the reader takes nothing
    {
      std::lock_guard<std::mutex> lock(reader.mu);
      reader.reading = true;
    }
    reader.cv.notify_all();
    ASSERT_TRUE(q.flush(30s));
    q.push(line + '5');
    ASSERT_TRUE(q.flush(30s));
  }
  ASSERT_EQ(reader.written.size(), 3u);
  EXPECT_EQ(reader.written[0], line + '1');
  EXPECT_EQ(reader.written[1], line + '2');
  const std::string& third = reader.written[2];
  const std::string note = " WARN log lines dropped count=2\n";
  ASSERT_NE(third.find(note), std::string::npos) << third;
  EXPECT_EQ(third.substr(third.find(note) + note.size()), line + '5');
}

}  // namespace
