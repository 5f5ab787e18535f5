// Random bytes from the kernel's secure source.
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>

#include "platform/system.h"
#include "platform/posix/os_error.h"

namespace tavrin::platform {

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

}  // namespace tavrin::platform
