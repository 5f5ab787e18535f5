// Log lines on standard error:
//   2026/12/16 23:43:05 WARN message key=value key="quoted value"
#pragma once

#include <cstdint>
#include <vector>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time_util.h"

namespace tavrin {

enum class LogLevel { info, warn, error };

struct LogAttr {
  std::string key;
  std::string value;
};

LogAttr attr(std::string_view key, std::string_view value);
LogAttr attr(std::string_view key, const char* value);
LogAttr attr(std::string_view key, int64_t value);
LogAttr attr(std::string_view key, int value);
LogAttr attr(std::string_view key, Nanos value);       // short duration form
LogAttr attr(std::string_view key, const Error* err);   // message, or "<nil>"
LogAttr attr(std::string_view key, const Error& err);

// An attribute value as written: unchanged, or quoted with backslash escapes
// when empty or holding a space, "=", a double quote, a control character,
// or a white-space or non-printing character outside ASCII.
std::string quoteLogValue(std::string_view v);

// The whole line without its line feed, with the given local time text
// ("YYYY/MM/DD HH:MM:SS").
std::string formatLogLine(std::string_view localTime, LogLevel level, std::string_view message,
                          const std::vector<LogAttr>& attrs);

// Where finished text goes: standard error by default. A Windows service,
// whose standard error goes nowhere, sends it to a file instead. The writer
// gets whole lines (or the whole usage text) and must not log itself.
using LogWriter = void (*)(std::string_view text);
void setLogWriter(LogWriter writer);
// Writes text as it is to the log output (flag parser messages, usage).
void writeLogText(std::string_view text);

// Local date and time as "YYYY/MM/DD HH:MM:SS" (the C library's local time
// zone, TZ included).
std::string localTimeText();

// Writes one line to the log output in a single write.
void logLine(LogLevel level, std::string_view message, const std::vector<LogAttr>& attrs = {});
inline void logInfo(std::string_view m, const std::vector<LogAttr>& a = {}) { logLine(LogLevel::info, m, a); }
inline void logWarn(std::string_view m, const std::vector<LogAttr>& a = {}) { logLine(LogLevel::warn, m, a); }
inline void logError(std::string_view m, const std::vector<LogAttr>& a = {}) { logLine(LogLevel::error, m, a); }

}  // namespace tavrin
