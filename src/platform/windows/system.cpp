// Text conversion, error texts, Unicode case mapping, the operating system's
// name and the agent's folders on Windows.
#include "platform/windows/os_error.h"  // <windows.h> before the other system headers

#include <string>

#include "platform/system.h"
#include "platform/windows/data_dir.h"

namespace tavrin::platform {

namespace win {

std::wstring widen(std::string_view s) {
  if (s.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

std::string narrow(std::wstring_view w) {
  if (w.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), out.data(), n, nullptr, nullptr);
  return out;
}

OsErrorKind osErrorKindOf(DWORD code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return OsErrorKind::notFound;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return OsErrorKind::alreadyExists;
    default:
      return OsErrorKind::other;
  }
}

Error winError(std::string prefix, DWORD code) {
  prefix.append(": ").append(systemErrorText(static_cast<int>(code)));
  return Error::os(std::move(prefix), static_cast<int>(code), osErrorKindOf(code));
}

Error winError(std::string_view op, std::string_view path, DWORD code) {
  std::string prefix;
  prefix.append(op).append(" ").append(path);
  return winError(std::move(prefix), code);
}

}  // namespace win

std::string_view osName() { return "windows"; }

bool fileNamesIgnoreCase() { return true; }

std::string systemErrorText(int code) {
  LPWSTR buf = nullptr;
  const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                     FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<LPWSTR>(&buf), 0, nullptr);
  std::wstring text;
  if (n > 0 && buf) text.assign(buf, n);
  LocalFree(buf);
  while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ')) text.pop_back();
  if (text.empty()) return "Windows error " + std::to_string(static_cast<unsigned long>(static_cast<DWORD>(code)));
  return win::narrow(text);
}

char32_t lowerRune(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c;
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return c;
  // The C library's towlower covers 16-bit wchar_t only; the system's
  // invariant mapping takes a surrogate pair as one character.
  wchar_t in[2];
  int inLen = 1;
  if (c < 0x10000) {
    in[0] = static_cast<wchar_t>(c);
  } else {
    const char32_t v = c - 0x10000;
    in[0] = static_cast<wchar_t>(0xD800 + (v >> 10));
    in[1] = static_cast<wchar_t>(0xDC00 + (v & 0x3FF));
    inLen = 2;
  }
  wchar_t out[4];
  const int n = LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, in, inLen, out, 4, nullptr, nullptr, 0);
  // A simple mapping gives exactly one code point back.
  if (n == 1 && (out[0] < 0xD800 || out[0] > 0xDFFF)) return out[0];
  if (n == 2 && out[0] >= 0xD800 && out[0] <= 0xDBFF && out[1] >= 0xDC00 && out[1] <= 0xDFFF) {
    return 0x10000 + ((static_cast<char32_t>(out[0]) - 0xD800) << 10) + (static_cast<char32_t>(out[1]) - 0xDC00);
  }
  return c;
}

SystemFolders systemFolders() {
  const std::string dir = win::dataDir();
  return {
      .settings = dir,
      .state = dir,
      .tunnelClients = dir + "\\frpc",
  };
}

}  // namespace tavrin::platform
