#include "platform/posix/log_output.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/log.h"

namespace tavrin::platform::posix {

namespace {

// A line that was begun is given this long to be finished before the rest
// is given up: a reader that took part of it is alive, and a cut line would
// run into the next one.
constexpr std::chrono::milliseconds kFinishLine{200};

int gFd = 2;
bool gSocket = false;
std::atomic<uint64_t> gDropped{0};

// Writes text whole, or gives it up: false when the reader had no room for
// its start, or did not take the rest within kFinishLine.
bool writeWithoutWaiting(std::string_view text) {
  const auto deadline = std::chrono::steady_clock::now() + kFinishLine;
  size_t done = 0;
  while (done < text.size()) {
    const char* p = text.data() + done;
    const size_t left = text.size() - done;
    const ssize_t n = gSocket ? ::send(gFd, p, left, MSG_DONTWAIT | MSG_NOSIGNAL) : ::write(gFd, p, left);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && done > 0) {
      const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (wait.count() <= 0) return false;
      pollfd pfd{gFd, POLLOUT, 0};
      (void)::poll(&pfd, 1, static_cast<int>(wait.count()));
      continue;
    }
    return false;  // no room (EAGAIN), or the reader is gone (EPIPE)
  }
  return true;
}

void nonBlockingLogWriter(std::string_view text) {
  const uint64_t dropped = gDropped.load();
  if (dropped == 0) {
    if (!writeWithoutWaiting(text)) gDropped.fetch_add(1);
    return;
  }
  // One write for the note and the line, so that nothing comes between.
  std::string both = formatLogLine(localTimeText(), LogLevel::warn, "log lines dropped",
                                   {attr("count", static_cast<int64_t>(dropped))});
  both.push_back('\n');
  both.append(text);
  if (writeWithoutWaiting(both)) {
    gDropped.fetch_sub(dropped);
  } else {
    gDropped.fetch_add(1);
  }
}

}  // namespace

void useNonBlockingLogOutput() {
  struct stat st {};
  if (::fstat(2, &st) != 0) return;
  if (S_ISSOCK(st.st_mode)) {
    // A stream socket (the journal's): each send says not to wait.
    gSocket = true;
  } else if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode)) {
    // A pipe or a terminal: a description of its own, opened again through
    // /proc, carries O_NONBLOCK without changing the one that the parent
    // and the tunnel clients share. A regular file never waits for a reader.
    const int fd = ::open("/proc/self/fd/2", O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return;
    gFd = fd;
  } else {
    return;
  }
  setLogWriter(nonBlockingLogWriter);
}

}  // namespace tavrin::platform::posix
