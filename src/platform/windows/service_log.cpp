// The service's log on Windows: a file in the data folder that rotates at a
// cap, written by the agent's own log lines and by what the tunnel clients
// write, and the last error among the agent's lines for the Event Log.
#include "platform/windows/service_log.h"

#include "platform/windows/os_error.h"  // <windows.h> before the other system headers

#include <mutex>
#include <string>
#include <vector>

#include "platform/windows/data_dir.h"
#include "platform/windows/security.h"

namespace tavrin::platform::win {

namespace {

HANDLE openLogForAppend(const std::wstring& path) {
  return CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                     privateSecurity(false), OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// The rotation for a log that cannot be renamed, because a reader holds it
// (or the older file) without delete sharing: its content is copied into
// `old` and the log emptied in place. False when either file cannot be opened
// for that or the copy fails; the log is left whole then.
bool copyAndTruncate(const std::wstring& path, const std::wstring& old) {
  HANDLE src = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (src == INVALID_HANDLE_VALUE) return false;
  HANDLE dst = CreateFileW(old.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, privateSecurity(false),
                           CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (dst == INVALID_HANDLE_VALUE) {
    CloseHandle(src);
    return false;
  }
  std::vector<char> buf(64 * 1024);
  bool ok = true;
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(src, buf.data(), static_cast<DWORD>(buf.size()), &got, nullptr)) {
      ok = false;
      break;
    }
    if (got == 0) break;
    DWORD wrote = 0;
    if (!WriteFile(dst, buf.data(), got, &wrote, nullptr) || wrote != got) {
      ok = false;
      break;
    }
  }
  CloseHandle(dst);
  const LARGE_INTEGER start{};
  ok = ok && SetFilePointerEx(src, start, nullptr, FILE_BEGIN) && SetEndOfFile(src);
  CloseHandle(src);
  return ok;
}

}  // namespace

void appendRotatingLog(const std::wstring& path, std::string_view text, uint64_t cap) {
  HANDLE h = openLogForAppend(path);
  if (h == INVALID_HANDLE_VALUE) return;  // held without write sharing: it cannot grow either
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(h, &size)) {
    CloseHandle(h);
    return;
  }
  const uint64_t now = static_cast<uint64_t>(size.QuadPart);
  if (now > 0 && now + text.size() > cap) {
    CloseHandle(h);
    const std::wstring old = path + L".1";
    const bool rotated =
        MoveFileExW(path.c_str(), old.c_str(), MOVEFILE_REPLACE_EXISTING) || copyAndTruncate(path, old);
    // Neither way open: the log may go on to twice the cap, then lines are
    // dropped until a later write can rotate it.
    if (!rotated && now + text.size() > 2 * cap) return;
    h = openLogForAppend(path);
    if (h == INVALID_HANDLE_VALUE) return;
  }
  DWORD written = 0;
  WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  CloseHandle(h);
}

void appendServiceLogFile(std::string_view text) {
  // Never destroyed: the clients' output reader may write while the process exits.
  static const std::wstring* path = new std::wstring(widen(dataDir() + "\\tavrin-agent.log"));
  appendRotatingLog(*path, text, 1u << 20);
}

namespace {

std::mutex& serviceLogMutex() {
  static std::mutex* mu = new std::mutex;
  return *mu;
}

// The last ERROR line of the service's log, for the Event Log when the run
// ends in failure.
std::string& lastServiceError() {
  static std::string* line = new std::string;
  return *line;
}

}  // namespace

// The service's log file. Also what the tunnel clients write: their lines
// come from the output reader, which may still run while the process exits,
// so nothing here is destroyed at exit.
void appendServiceLog(std::string_view text) {
  std::lock_guard<std::mutex> lk(serviceLogMutex());
  appendServiceLogFile(text);
}

// The agent's own lines: the last ERROR among them is kept for the Event Log.
void serviceLogWriter(std::string_view text) {
  appendServiceLog(text);
  if (text.find(" ERROR ") == std::string_view::npos) return;
  std::lock_guard<std::mutex> lk(serviceLogMutex());
  lastServiceError().assign(text);
}

std::string lastServiceErrorLine() {
  std::lock_guard<std::mutex> lk(serviceLogMutex());
  return lastServiceError();
}

}  // namespace tavrin::platform::win
