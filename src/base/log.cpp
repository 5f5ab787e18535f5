/*
 * Builds one text line from a time, a level, a message and key/value pairs, then hands it to a
 * replaceable output function. The attr overloads turn values into text up front, so formatLogLine
 * handles strings alone. logLine joins the steps: time text, formatting, line feed, writer.
 * Threads share the writer pointer, which is atomic, but no lock is held while the writer runs, so
 * several threads can be inside it at once.
 */
#include "base/log.h"

#include <atomic>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "base/text.h"

namespace tavrin {

namespace {

bool needsQuoting(std::string_view v) {
  if (v.empty()) return true;
  for (size_t i = 0; i < v.size();) {
    size_t len;
    bool valid;
    const char32_t c = decodeUTF8(v, i, len, valid);
    if (c < 0x80) {
      // A backslash alone does not force quotes: C:\logs is written unchanged.
      if (c <= 0x20 || c == '=' || c == '"' || c == 0x7F) return true;
    } else if (!valid || c == 0xFFFD || !isPrintableRune(c)) {
      // A literal U+FFFD is quoted too, so that it cannot pass for a
      // replaced invalid byte.
      return true;
    }
    i += len;
  }
  return false;
}

std::string_view levelWord(LogLevel level) {
  switch (level) {
    case LogLevel::info: return "INFO";
    case LogLevel::warn: return "WARN";
    case LogLevel::error: return "ERROR";
  }
  return "INFO";
}

}  // namespace

LogAttr attr(std::string_view key, std::string_view value) { return {std::string(key), std::string(value)}; }
LogAttr attr(std::string_view key, const char* value) { return attr(key, std::string_view(value ? value : "")); }
LogAttr attr(std::string_view key, int64_t value) { return {std::string(key), std::to_string(value)}; }
// With this exact match a literal 0 is not ambiguous between the int64_t and pointer overloads.
LogAttr attr(std::string_view key, int value) { return {std::string(key), std::to_string(value)}; }
LogAttr attr(std::string_view key, Nanos value) { return {std::string(key), formatDuration(value)}; }
LogAttr attr(std::string_view key, const Error* err) { return {std::string(key), errorText(err)}; }
LogAttr attr(std::string_view key, const Error& err) { return {std::string(key), err.message()}; }

std::string quoteLogValue(std::string_view v) { return needsQuoting(v) ? quoteText(v) : std::string(v); }

std::string formatLogLine(std::string_view localTime, LogLevel level, std::string_view message,
                          const std::vector<LogAttr>& attrs) {
  std::string line;
  // The 8 covers two spaces, a level word of up to five letters and the line feed logLine adds; 24
  // per attribute is only an estimate.
  line.reserve(localTime.size() + message.size() + 8 + attrs.size() * 24);
  line.append(localTime).append(" ").append(levelWord(level)).append(" ").append(message);
  for (const LogAttr& a : attrs) {
    line.push_back(' ');
    line += quoteLogValue(a.key);
    line.push_back('=');
    line += quoteLogValue(a.value);
  }
  return line;
}

namespace {

void writeStandardError(std::string_view text) {
  // Standard error is unbuffered: one call, one write where the system allows.
  (void)std::fwrite(text.data(), 1, text.size(), stderr);
}

std::atomic<LogWriter> gWriter{writeStandardError};

}  // namespace

// Null restores standard error, so gWriter never holds a null pointer. A call that has already
// loaded the old writer still finishes with it.
void setLogWriter(LogWriter writer) { gWriter.store(writer ? writer : writeStandardError); }

void writeLogText(std::string_view text) { gWriter.load()(text); }

std::string localTimeText() {
  // std::localtime shares one result buffer, and it follows TZ as it is now.
  static std::mutex mu;
  const std::time_t now = std::time(nullptr);
  char buf[64];
  size_t n = 0;
  {
    std::lock_guard<std::mutex> lk(mu);
    // The result points into the shared buffer, so strftime must read it before the lock is
    // released.
    const std::tm* tm = std::localtime(&now);
    if (!tm) tm = std::gmtime(&now);
    if (tm) n = std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", tm);
  }
  return std::string(buf, n);
}

void logLine(LogLevel level, std::string_view message, const std::vector<LogAttr>& attrs) {
  std::string line = formatLogLine(localTimeText(), level, message, attrs);
  line.push_back('\n');
  writeLogText(line);
}

}  // namespace tavrin
