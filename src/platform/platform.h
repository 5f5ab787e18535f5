// The operating system, behind one header. Implementations live in
// posix/*.cpp and windows/*.cpp; nothing outside this folder includes a
// system header that differs between the two.
//
// Error texts follow one form: "<operation> <path>: <system message>", with
// the OS error number kept on the error (ENOENT for "does not exist" on every
// platform) so callers can test the kind.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"

namespace tavrin::platform {

// ---- files -----------------------------------------------------------------

enum class ReadStage { open, read };

// Reads the whole file, or at most `limit` bytes of it. On failure,
// `failedAt` (when given) tells whether opening or reading failed.
// Errors: "open PATH: No such file or directory", "read PATH: Is a directory".
Result<std::string> readFile(const std::string& path, size_t limit = SIZE_MAX,
                             ReadStage* failedAt = nullptr);

// True when a status query on the path succeeds (any kind of file).
bool pathExists(const std::string& path);

// Creates `dir` and every missing parent with `mode`; existing ones are left
// as they are. Error: "mkdir PATH: ...".
Result<void> mkdirAll(const std::string& dir, unsigned mode);

// The path without its last element, or "." when it has no directory part.
std::string dirName(const std::string& path);
// `dir` joined with `name` by the platform's rules (dir "" or "." gives name).
std::string joinPath(const std::string& dir, const std::string& name);

struct FileHandle {
  intptr_t fd = -1;
};
// Creates a new file exclusively, opened for reading and writing, with `mode`.
// The error keeps EEXIST when the name is taken.
Result<FileHandle> createExclusive(const std::string& path, unsigned mode);
Result<void> chmodFile(FileHandle f, const std::string& path, unsigned mode);
// Writes everything; a short write is a failure.
Result<void> writeAll(FileHandle f, const std::string& path, std::string_view data);
// Flushes the file's data to stable storage.
Result<void> syncFile(FileHandle f, const std::string& path);
Result<void> closeFile(FileHandle f, const std::string& path);
// Renames `from` onto `to`, replacing a file that is there.
Result<void> renameReplace(const std::string& from, const std::string& to);
Result<void> removeFile(const std::string& path);

// ---- randomness ------------------------------------------------------------

// Exactly n bytes from the cryptographically secure source; a short read fails.
Result<std::string> secureRandomBytes(size_t n);
// A non-cryptographic random number (temporary file names).
uint32_t fastRandomU32();

// ---- system ----------------------------------------------------------------

// Lower-case name of the operating system the agent is built for ("linux",
// "windows").
std::string_view osName();

// The Unicode simple lower-case mapping of one code point.
char32_t lowerRune(char32_t c);

// Local date and time as "YYYY/MM/DD HH:MM:SS".
std::string localTimeText();

// Writes the bytes to standard error in one call where possible.
void writeStderr(std::string_view s);

// ---- network interfaces ----------------------------------------------------

struct InterfaceAddress {
  bool v6 = false;
  std::array<uint8_t, 16> bytes{};  // IPv4 in the first 4 bytes
};
struct NetworkInterface {
  std::string name;
  bool up = false;
  bool loopback = false;
  std::vector<InterfaceAddress> addresses;  // in the order the OS reports them
};
// Interfaces in the OS's order (by interface index); nullopt when the list
// cannot be obtained.
std::optional<std::vector<NetworkInterface>> listInterfaces();

// ---- child processes -------------------------------------------------------

struct ProcessHandle {
  intptr_t pid = -1;     // POSIX pid; Windows process id
  intptr_t handle = -1;  // Windows process handle
  bool started() const { return pid > 0; }
};

// Starts `program` (looked up on PATH when it has no directory part) with
// `args`: standard input from the null device, standard output and error
// inherited, environment and working directory inherited. On Linux the child
// is killed when the agent dies.
Result<ProcessHandle> startProcess(const std::string& program, const std::vector<std::string>& args);
// Waits for the end of the process and reaps it. Success for exit status 0;
// otherwise "exit status N" or "signal: killed" (and the like).
Result<void> waitProcess(ProcessHandle& p);
// Asks the process to stop (SIGINT); a no-op where the platform cannot.
void interruptProcess(const ProcessHandle& p);
// Forces the process to end (SIGKILL / TerminateProcess).
void killProcess(const ProcessHandle& p);

// ---- stop signals ----------------------------------------------------------

// Blocks the interrupt and termination signals (and, on POSIX, the signal the
// capture below reserves for its own release) in the calling thread; call on
// the main thread before any other thread exists, so all threads inherit it.
void blockStopSignals();

// Cancels `ctx` on the first interrupt or termination signal. Later signals
// are swallowed while the capture stays registered.
class StopSignalCapture {
 public:
  explicit StopSignalCapture(CancelContext& ctx);
  ~StopSignalCapture();  // releases the capture
  StopSignalCapture(const StopSignalCapture&) = delete;
  StopSignalCapture& operator=(const StopSignalCapture&) = delete;

 private:
  struct Impl;
  Impl* impl_;
};

}  // namespace tavrin::platform
