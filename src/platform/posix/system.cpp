// Operating system name, error texts, Unicode case mapping and the default
// locations on POSIX.
#include <locale.h>
#include <wctype.h>

#include <system_error>

#include "platform/system.h"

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

std::string systemErrorText(int code) { return std::generic_category().message(code); }

bool fileNamesIgnoreCase() { return false; }

SystemFolders systemFolders() {
  return {
      .settings = "/etc/tavrin",
      .state = "/var/lib/tavrin",
      .tunnelClients = "/var/lib/tavrin",
  };
}

}  // namespace tavrin::platform
