// A service's standard output and error. A service has no console: what the
// tunnel clients write (and whatever else reaches standard output or error)
// would go nowhere. Instead both standard handles are the write end of one
// pipe, which the clients inherit through startProcess, and one thread reads
// the pipe for the rest of the process's life and appends each line to the
// service's log through the log's own writer. The agent's log lines do not
// pass through the pipe: that writer writes the file itself.
#include <cstdlib>

#include "platform/windows/service_output.h"

#include "platform/windows/os_error.h"  // <windows.h> before the other system headers

namespace tavrin::platform::win {

namespace {

// The longest line kept whole; a longer one is written in pieces, so that a
// client writing without line ends cannot make the reader buffer without end.
constexpr size_t kMaxOutputLine = 4096;
// The pipe's buffer: a client blocks in its write once this much is unread.
constexpr DWORD kPipeBuffer = 64 * 1024;
// How long the process's exit waits for the reader to write what is left.
constexpr DWORD kDrainWaitMs = 2000;

bool isContinuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

struct OutputCapture {
  HANDLE write = nullptr;  // the standard handles' value; closed at exit
  HANDLE thread = nullptr;
  void (*writeLine)(std::string_view) = nullptr;
};

OutputCapture& capture() {
  static OutputCapture* c = new OutputCapture;  // never destroyed: the reader runs until the process ends
  return *c;
}

// At exit: the standard handles go, and with the clients already ended the
// pipe ends, so the reader writes what it holds (a last line without its
// line end too) before the process is gone.
void drainAtExit() {
  OutputCapture& c = capture();
  SetStdHandle(STD_OUTPUT_HANDLE, nullptr);
  SetStdHandle(STD_ERROR_HANDLE, nullptr);
  CloseHandle(c.write);
  WaitForSingleObject(c.thread, kDrainWaitMs);
}

void writeAll(const std::vector<std::string>& lines) {
  for (const auto& line : lines) capture().writeLine(line);
}

DWORD WINAPI readOutput(void* pipe) {
  LineCutter cutter(kMaxOutputLine);
  char buf[4096];
  for (;;) {
    DWORD got = 0;
    // Blocks until a client writes; fails with ERROR_BROKEN_PIPE once every
    // write end is closed.
    if (!ReadFile(pipe, buf, sizeof buf, &got, nullptr)) break;
    writeAll(cutter.feed(std::string_view(buf, got)));
  }
  writeAll(cutter.finish());
  CloseHandle(pipe);
  return 0;
}

}  // namespace

std::vector<std::string> LineCutter::feed(std::string_view chunk) {
  std::vector<std::string> lines;
  for (char c : chunk) {
    if (c == '\n') {
      if (!pending_.empty() && pending_.back() == '\r') pending_.pop_back();
      lines.push_back(std::move(pending_) + '\n');
      pending_.clear();
      continue;
    }
    pending_.push_back(c);
    // One byte over the bound may be a "\r" whose "\n" is yet to come.
    if (pending_.size() <= max_ || (pending_.size() == max_ + 1 && c == '\r')) continue;
    // A piece of at most max_ bytes, not ending inside a UTF-8 character.
    size_t cut = max_;
    for (size_t back = 0; back < 3 && cut > 1 && isContinuationByte(pending_[cut]); ++back) --cut;
    if (isContinuationByte(pending_[cut])) cut = max_;  // not UTF-8: cut where the bound is
    lines.push_back(pending_.substr(0, cut) + '\n');
    pending_.erase(0, cut);
  }
  return lines;
}

std::vector<std::string> LineCutter::finish() {
  if (pending_.empty()) return {};
  if (pending_.back() == '\r') pending_.pop_back();
  std::vector<std::string> lines{std::move(pending_) + '\n'};
  pending_.clear();
  return lines;
}

Result<void> captureServiceOutput(void (*writeLine)(std::string_view)) {
  OutputCapture& c = capture();
  if (c.thread) return fail("standard output is captured already");
  // Neither end is inheritable: a client gets its own copy of the write end
  // (startProcess duplicates the standard handles), and none of the read end.
  HANDLE read = nullptr, write = nullptr;
  if (!CreatePipe(&read, &write, nullptr, kPipeBuffer)) return fail(winError("create output pipe", GetLastError()));
  HANDLE thread = CreateThread(nullptr, 0, readOutput, read, CREATE_SUSPENDED, nullptr);
  if (!thread) {
    const DWORD e = GetLastError();
    CloseHandle(read);
    CloseHandle(write);
    return fail(winError("start output reader", e));
  }
  c.writeLine = writeLine;
  c.write = write;
  c.thread = thread;
  ResumeThread(thread);  // a thread of our own, just made: it resumes
  SetStdHandle(STD_OUTPUT_HANDLE, write);
  SetStdHandle(STD_ERROR_HANDLE, write);
  std::atexit(drainAtExit);
  return {};
}

}  // namespace tavrin::platform::win
