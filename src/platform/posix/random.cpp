// Random numbers: the kernel's secure source, and a cheap generator for
// temporary file names.
#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "platform/platform.h"
#include "platform/posix/posix_error.h"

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
    s = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
        (static_cast<uint64_t>(::getpid()) << 32);
  }
  return s;
}

}  // namespace

Result<std::string> secureRandomBytes(size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    const ssize_t r = ::getrandom(out.data() + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return fail(posixError("getrandom", errno));
    }
    if (r == 0) return fail(Error::os("getrandom: short read", EIO));
    got += static_cast<size_t>(r);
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
