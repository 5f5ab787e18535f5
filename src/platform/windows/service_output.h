// A service's standard output and error on Windows.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tavrin::platform::win {

// Cuts a byte stream into log lines: each line as it came, ending in "\n"
// ("\r\n" becomes "\n"). A line longer than `maxLine` bytes is written in
// pieces of at most that many, cut between UTF-8 characters; what is left
// when the stream ends is a last line of its own.
class LineCutter {
 public:
  explicit LineCutter(size_t maxLine) : max_(maxLine < 4 ? 4 : maxLine) {}
  // The lines that `chunk` completes.
  std::vector<std::string> feed(std::string_view chunk);
  // The partial last line, ended; none when the stream ended on a line end.
  std::vector<std::string> finish();

 private:
  size_t max_;
  std::string pending_;
};

// A service's standard output and error (the tunnel clients inherit them)
// become one pipe, read by one thread for the rest of the process's life,
// which passes each line to `writeLine` (the service log's writer, which
// must write its file itself, not to standard output or error). At exit the
// pipe is closed and what is left in it is written.
Result<void> captureServiceOutput(void (*writeLine)(std::string_view));

}  // namespace tavrin::platform::win
