// Random numbers: the system's preferred secure generator, and a cheap one
// for temporary file names.
#include "platform/windows/win_util.h"  // <windows.h> before the other system headers

#include <bcrypt.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>

#include "platform/platform.h"

namespace tavrin::platform {

namespace {

uint64_t splitmix64(uint64_t z) {
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

uint64_t seed() {
  uint64_t s = 0;
  if (auto bytes = secureRandomBytes(sizeof s)) {
    std::memcpy(&s, bytes->data(), sizeof s);
  } else {
    // Names only need to differ between processes; time and pid suffice.
    LARGE_INTEGER t;
    QueryPerformanceCounter(&t);
    s = static_cast<uint64_t>(t.QuadPart) ^ (static_cast<uint64_t>(GetCurrentProcessId()) << 32);
  }
  return s;
}

}  // namespace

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

uint32_t fastRandomU32() {
  // A Weyl sequence through a mixer: lock-free and safe from any thread.
  static std::atomic<uint64_t> state{seed()};
  const uint64_t x = state.fetch_add(0x9e3779b97f4a7c15ULL, std::memory_order_relaxed);
  return static_cast<uint32_t>(splitmix64(x) >> 32);
}

}  // namespace tavrin::platform
