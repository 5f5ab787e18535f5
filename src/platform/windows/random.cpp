// Random bytes from the system's preferred secure generator.
#include "platform/windows/os_error.h"  // <windows.h> before the other system headers

#include <bcrypt.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>

#include "platform/system.h"

namespace tavrin::platform {

Result<std::string> secureRandomBytes(size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    const ULONG chunk = static_cast<ULONG>(std::min<size_t>(n - got, 1u << 20));
    const NTSTATUS st = BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(out.data() + got), chunk,
                                        BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (st < 0) {
      char text[48];
      std::snprintf(text, sizeof text, "BCryptGenRandom: status 0x%08lX", static_cast<unsigned long>(st));
      return fail(Error::os(text, static_cast<int>(st)));
    }
    got += chunk;
  }
  return out;
}

}  // namespace tavrin::platform
