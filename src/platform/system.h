// The system itself: its name, its error texts and letter case, the
// agent's default locations, randomness and threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tavrin::platform {

// The system's folders for the agent's own files, where a file that no
// setting names goes: its settings and identity (/etc/tavrin on POSIX
// systems), its state (/var/lib/tavrin) and the tunnel clients' files
// (/var/lib/tavrin). On Windows all of them lie in %ProgramData%\Tavrin,
// the tunnel clients' in its folder frpc.
struct SystemFolders {
  std::string settings;
  std::string state;
  std::string tunnelClients;
};
SystemFolders systemFolders();

// ---- system ----------------------------------------------------------------

// Lower-case name of the operating system the agent is built for ("linux",
// "windows").
std::string_view osName();
// "openwrt" when "/etc/openwrt_release" exists (any kind of file), else osName().
std::string platformName();

// The system's text for one of its error codes (errno on POSIX).
std::string systemErrorText(int code);

// Whether file names that differ only in letter case name one file (Windows).
bool fileNamesIgnoreCase();

// Unicode simple lower-case mapping, code point by code point; bytes that
// are not valid UTF-8 stay as they are.
std::string unicodeLower(std::string_view s);
// The mapping of one code point.
char32_t lowerRune(char32_t c);

// ---- randomness ------------------------------------------------------------

// Exactly n bytes from the cryptographically secure source; a short read fails.
Result<std::string> secureRandomBytes(size_t n);
// A non-cryptographic random number (temporary file names).
uint32_t fastRandomU32();
// A random version-4 UUID in lower-case 8-4-4-4-12 form, from the secure source.
Result<std::string> newUUIDv4();

// ---- threads ---------------------------------------------------------------

// A thread of the agent's own. A system that has no thread to give (no
// process slot, no memory for a stack) is an error to handle, "start WHAT:
// <system message>", never an exception: nothing above this layer throws.
// Move-only; a thread still joinable when its owner goes away is joined.
class Thread {
 public:
  struct Impl;
  Thread() = default;
  Thread(Thread&& other) noexcept;
  Thread& operator=(Thread&& other) noexcept;
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  ~Thread();

  // Runs `body` on a new thread; `what` names it in the error.
  static Result<Thread> start(std::string_view what, std::function<void()> body);
  // The same for a thread nobody waits for: it ends on its own.
  static Result<void> startDetached(std::string_view what, std::function<void()> body);

  bool joinable() const { return impl_ != nullptr; }
  void join();
  // Lets the thread run on by itself; nothing joins it afterwards.
  void detach();
  Impl* impl() const { return impl_; }

 private:
  explicit Thread(Impl* impl) : impl_(impl) {}
  Impl* impl_ = nullptr;
};

}  // namespace tavrin::platform
