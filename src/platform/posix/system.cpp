// Operating system name, local time and standard error.
#include <locale.h>
#include <unistd.h>
#include <wctype.h>

#include <cerrno>
#include <ctime>
#include <mutex>

#include "platform/platform.h"

namespace tavrin::platform {

char32_t lowerRune(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c;
  // The C.UTF-8 locale's case tables are Unicode's, whatever the process's
  // own locale is (the agent never calls setlocale).
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  if (utf8 == static_cast<locale_t>(0)) return c;
  return static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), utf8));
}

std::string_view osName() {
#if defined(__linux__)
  return "linux";
#elif defined(__APPLE__)
  return "darwin";
#elif defined(__FreeBSD__)
  return "freebsd";
#elif defined(__OpenBSD__)
  return "openbsd";
#elif defined(__NetBSD__)
  return "netbsd";
#else
  return "unix";
#endif
}

std::string localTimeText() {
  // localtime_r need not read TZ itself; do it once.
  static std::once_flag tzOnce;
  std::call_once(tzOnce, [] { ::tzset(); });
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  if (!::localtime_r(&now, &tm)) ::gmtime_r(&now, &tm);
  char buf[64];
  const size_t n = std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm);
  return std::string(buf, n);
}

void writeStderr(std::string_view s) {
  while (!s.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report it
    }
    if (n == 0) return;
    s.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace tavrin::platform
