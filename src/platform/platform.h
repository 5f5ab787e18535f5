// The operating system, behind one header. Implementations live in
// posix/*.cpp and windows/*.cpp; nothing outside this folder includes a
// system header that differs between the two. The calls say what the agent
// needs (a private file, a stopped process), not how a system does it: no
// mode bits, errno values or descriptors cross this line.
//
// Error texts follow one form: "<operation> <path>: <system message>". The
// system's error code stays on the error, with its portable kind
// (OsErrorKind::notFound, OsErrorKind::alreadyExists) for callers to test.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"

namespace tavrin::platform {

// ---- process entry ---------------------------------------------------------

// Runs the program's work with its arguments (UTF-8, without the program
// name) and returns its exit status. On Windows, a process started by the
// Service Control Manager runs `body` as the service: the service's stop and
// shutdown controls act as stop signals (see StopSignalCapture) and log
// lines go to a file, since a service has no standard error. Everywhere
// else `body` simply runs.
int runMain(int argc, char** argv, const std::function<int(const std::vector<std::string>& args)>& body);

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

// ---- files -----------------------------------------------------------------

enum class ReadStage { open, read };

// Reads the whole file, or at most `limit` bytes of it. On failure,
// `failedAt` (when given) tells whether opening or reading failed.
// Errors: "open PATH: No such file or directory", "read PATH: Is a directory".
Result<std::string> readFile(const std::string& path, size_t limit = SIZE_MAX,
                             ReadStage* failedAt = nullptr);

// Reads a small file (a setting, an id) whole. One that holds more than
// `limit` bytes, or never ends (a device such as /dev/zero), is refused
// without reading further: "read PATH: file is larger than N bytes".
Result<std::string> readSmallFile(const std::string& path, size_t limit);

// True when a status query on the path succeeds (any kind of file).
bool pathExists(const std::string& path);

// The names of the regular files directly inside `dir`: no directories, no
// links or other reparse points. Error: "open DIR: ...".
Result<std::vector<std::string>> listRegularFiles(const std::string& dir);

// Creates `dir` and every missing parent, each readable by the owner only
// (and, on Windows, by the system and administrators); existing ones are
// left as they are. Error: "mkdir PATH: ...".
Result<void> makePrivateDirs(const std::string& dir);

// Refuses a directory that another user could change things in: on POSIX
// the directory and every one above it (as named and as resolved) must be
// owned by root or this user and not writable by group or others, unless
// it is a root-owned one with the sticky bit (/tmp). Errors name the
// directory and the reason: "directory /x is writable by others". Nothing
// is changed. Windows makes the agent's data folder its own instead: {}.
Result<void> checkPrivateDirectory(const std::string& dir);

// The path without its last element, or "." when it has no directory part.
std::string dirName(const std::string& path);
// `dir` joined with `name` by the platform's rules (dir "" or "." gives name).
std::string joinPath(const std::string& dir, const std::string& name);

// An open file, closed when the owner goes away. Move-only.
class FileHandle {
 public:
  FileHandle() = default;
  explicit FileHandle(intptr_t native) : native_(native) {}
  ~FileHandle();
  FileHandle(FileHandle&& o) noexcept : native_(o.native_) { o.native_ = -1; }
  FileHandle& operator=(FileHandle&& o) noexcept;
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;

  bool isOpen() const { return native_ != -1; }
  intptr_t native() const { return native_; }
  // Gives up ownership without closing.
  intptr_t release() {
    intptr_t n = native_;
    native_ = -1;
    return n;
  }

 private:
  intptr_t native_ = -1;
};

// Creates a new file exclusively for reading and writing, accessible by the
// owner only (POSIX mode 0600 whatever the umask; on Windows an explicit
// owner/SYSTEM/Administrators access list). A taken name fails with
// OsErrorKind::alreadyExists; nothing is left behind on failure.
Result<FileHandle> createPrivateFile(const std::string& path);
// Writes everything; a short write is a failure.
Result<void> writeAll(FileHandle& f, const std::string& path, std::string_view data);
// Flushes the file's data to stable storage.
Result<void> syncFile(FileHandle& f, const std::string& path);
// Closes the file and reports the close's own error.
Result<void> closeFile(FileHandle& f, const std::string& path);
// Renames `from` onto `to` atomically, replacing a file that is there.
Result<void> renameReplace(const std::string& from, const std::string& to);
// Moves `from` to `to` only when nothing is there yet; a taken name fails
// with OsErrorKind::alreadyExists and `from` stays.
Result<void> renameNoReplace(const std::string& from, const std::string& to);
// Makes the directory's entries (a rename into it) durable, so a power cut
// cannot undo them. A no-op where the rename itself is written through.
Result<void> syncDirectory(const std::string& dir);
Result<void> removeFile(const std::string& path);

// Opens the file at `path` to hold a lock on it: created (private, empty)
// when missing, or, with `mayCreate` false, opened for reading only and
// never created.
Result<FileHandle> openLockFile(const std::string& path, bool mayCreate);
// Takes an exclusive lock on the open file without waiting: true when it is
// ours, false when another process holds it. The lock lasts until the
// handle is closed (and ends with the process); reading the file stays
// possible for everyone.
Result<bool> tryLockExclusive(FileHandle& f, const std::string& path);

// ---- randomness ------------------------------------------------------------

// Exactly n bytes from the cryptographically secure source; a short read fails.
Result<std::string> secureRandomBytes(size_t n);
// A non-cryptographic random number (temporary file names).
uint32_t fastRandomU32();
// A random version-4 UUID in lower-case 8-4-4-4-12 form, from the secure source.
Result<std::string> newUUIDv4();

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

// ---- sockets -----------------------------------------------------------------

// A socket as the system names it (a descriptor on POSIX, a SOCKET on Windows).
using SocketHandle = std::uintptr_t;
// Every byte the system has taken in on the TCP connection `s` since it was
// opened: protocol framing, padding and TLS records included, read by the
// program or not yet. nullopt where the system keeps no such count.
std::optional<uint64_t> socketBytesReceived(SocketHandle s);
// Ends the connection in both directions and leaves the socket open for its
// owner to close: a read or write on it, in any thread, returns at once.
void shutdownSocket(SocketHandle s);
// Closes the socket; `reset` ends its connection at once with a reset
// instead of the orderly close, which a peer that no longer gets its data
// read could hold open.
void closeSocket(SocketHandle s, bool reset);

// ---- name resolution -------------------------------------------------------

// The addresses of `host` for a TCP connection, as numeric texts
// ("192.0.2.7", "2001:db8::7", a scoped one with "%zone"), in the system
// resolver's order and without repeats. A numeric host comes back as itself.
// Blocks for as long as the system's resolver takes, which a dead name
// server stretches to minutes: a caller that must stay responsive runs it on
// a thread of its own. Error: "lookup HOST: <resolver's text>" with
// NetKind::dns.
Result<std::vector<std::string>> resolveHost(const std::string& host);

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

// ---- child processes -------------------------------------------------------

struct ProcessAccess;

// A started child process. Copies refer to the same process; only
// waitProcess reaps it, and signals never reach a process that reused its id.
class ProcessHandle {
 public:
  bool started() const { return id_ > 0; }
  // The system's process id (for log lines and tests).
  intptr_t id() const { return id_; }

 private:
  friend struct ProcessAccess;
  intptr_t id_ = -1;
  intptr_t token_ = -1;  // the implementation's own reference
};

// Starts `program` (looked up on PATH when it has no directory part) with
// `args`: standard input from the null device, standard output and error
// inherited, working directory inherited, the environment inherited less the
// variables named in `dropEnv`. The child is bound to the agent's life: it
// is killed when the agent dies (Linux parent-death signal; Windows job).
// On POSIX the child leads a process group of its own, so that the calls
// below also reach what it starts in turn (the real client behind a wrapper
// script that does not exec it).
Result<ProcessHandle> startProcess(const std::string& program, const std::vector<std::string>& args,
                                   const std::vector<std::string>& dropEnv = {});

// A start in two halves, so that several children can get through their
// exec side by side: beginProcess starts the child as startProcess does but
// returns before the child's exec has succeeded or failed (POSIX: after the
// fork); finishStart then waits for that outcome and gives what
// startProcess would have given. On Windows the start is whole in
// beginProcess. A start dropped unfinished is finished, and its child
// killed and reaped, by its destructor.
class ProcessStart {
 public:
  ProcessStart() = default;
  ProcessStart(ProcessStart&& o) noexcept { *this = std::move(o); }
  ProcessStart& operator=(ProcessStart&& o) noexcept;
  ProcessStart(const ProcessStart&) = delete;
  ProcessStart& operator=(const ProcessStart&) = delete;
  ~ProcessStart();
  bool pending() const { return id_ > 0; }

 private:
  friend struct ProcessAccess;
  intptr_t id_ = -1;
  intptr_t token_ = -1;  // the implementation's own reference
  std::string path_;     // the program, for the start's error text
};
Result<ProcessStart> beginProcess(const std::string& program, const std::vector<std::string>& args,
                                  const std::vector<std::string>& dropEnv = {});
// Waits for the started child's exec; the start is no longer pending after
// it, whatever the outcome.
Result<ProcessHandle> finishStart(ProcessStart& s);
// Waits for the end of the process and reaps it. Success for exit status 0;
// otherwise "exit status N" or "signal: killed" (and the like): the status
// is the child's own. On POSIX it returns only once nothing else is left in
// the child's group: what outlives the child gets the interrupt (unless it
// had it already), 5 s of grace, then the kill.
Result<void> waitProcess(ProcessHandle& p);
// Watches for the end of the process without a thread of its own: one
// waiting thread serves every watched process (Linux: a pidfd each in one
// poll, beside the stop signals; Windows: one wait on all the process
// handles). Once the process has ended it is reaped as waitProcess would
// reap it, and `onEnd` is called once with the same result, on the waiting
// thread: it must return quickly and not wait for another process. Ends are
// reported in the order they are seen. After a successful call the watch
// alone reaps the process (no waitProcess for it); on failure nothing is
// watched and the process is still the caller's to end and reap.
Result<void> watchProcess(const ProcessHandle& p, std::function<void(Result<void>)> onEnd);
// Asks the process to stop (POSIX: SIGINT to its group, once; later calls
// send nothing); a no-op where the platform cannot.
void interruptProcess(const ProcessHandle& p);
// Forces the process to end (POSIX: SIGKILL to its group; Windows:
// TerminateProcess).
void killProcess(const ProcessHandle& p);

// ---- stop signals ----------------------------------------------------------

// Prepares the process for its stop signals: on POSIX it blocks the
// interrupt, termination and hang-up signals (and the one the capture below reserves
// for its own release) in the calling thread, so call it on the main thread
// before any other thread exists, and every thread inherits it.
void blockStopSignals();

// Tells the service manager that the run accepted its settings and is up
// (Windows service: RUNNING; until then the service is START_PENDING, and a
// start whose settings are rejected never shows RUNNING). Elsewhere nothing.
void reportRunning();

// Cancels `ctx` on the first stop signal (POSIX: SIGINT, SIGTERM, and SIGHUP
// unless the agent was started with it ignored; Windows: console and service
// stop events). Later signals are swallowed while the
// capture stays registered.
// A capture that could not be set up (no descriptor or thread to be had)
// says so through started(); it then cancels nothing and holds nothing.
class StopSignalCapture {
 public:
  explicit StopSignalCapture(CancelContext& ctx);
  ~StopSignalCapture();  // releases the capture
  Result<void> started() const;
  StopSignalCapture(const StopSignalCapture&) = delete;
  StopSignalCapture& operator=(const StopSignalCapture&) = delete;

 private:
  struct Impl;
  Impl* impl_;
};

}  // namespace tavrin::platform
