// Shared pieces of the Windows implementation: UTF-8 <-> UTF-16 at the API
// boundary, and errors of Windows calls in the platform layer's one form.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tavrin::platform::win {

// Invalid UTF-8 becomes U+FFFD; a path with it then names no existing file.
std::wstring widen(std::string_view s);
// Unpaired surrogates become U+FFFD.
std::string narrow(std::wstring_view w);

OsErrorKind osErrorKindOf(DWORD code);
// "<prefix>: <system text>", keeping the Windows error code and its kind.
Error winError(std::string prefix, DWORD code);
// "<op> <path>: <system text>".
Error winError(std::string_view op, std::string_view path, DWORD code);

// The process's command line split by the Windows rules, as UTF-8, with the
// program name first.
std::vector<std::string> commandLineArgs();

// The console interrupt for a tunnel client comes from a helper: the agent's
// own program started as `<program> <kInterruptHelperArg> <pid>`. A process
// can send Ctrl-C only to the console it is attached to, and the agent keeps
// its own (or has none, as a service). runMain hands such a start to
// runInterruptHelper, which attaches to the client's console, sends CTRL_C_EVENT
// to everything on it (the client and what it started) and exits: 0 when sent.
inline constexpr wchar_t kInterruptHelperArg[] = L"--tavrin-internal-console-interrupt";
int runInterruptHelper(const std::vector<std::string>& args);

// The install step an installer runs (as an administrator or SYSTEM) after
// registering the service and before starting it: `<program>
// <kInstallStepArg> [--token-file PATH|-] [--proxy-url URL | --keep-proxy-url]`,
// or before a removal `<program> <kInstallStepArg> --wait-stopped`.
// runMain hands such a start to the program's body as it is, neither as a
// service nor with the console's log queue; the step (core/install.h) makes
// the data folder the agent's own, stores the token, device-id and proxy
// files there and has install.cpp set the service options an MSI cannot
// (quoted path, virtual account, SID type, recovery, preshutdown time,
// description). 0 when all is done.
inline constexpr wchar_t kInstallStepArg[] = L"--tavrin-internal-install";

// The path of the running program; empty when the system does not tell.
std::wstring ownProgramPath();

// %ProgramData%\Tavrin, where the agent keeps its files by default.
std::string dataDir();

// Cuts a byte stream into log lines: each line as it came, ending in "\n"
// ("\r\n" becomes "\n"). A line longer than `maxLine` bytes is written in
// pieces of at most that many, cut between UTF-8 characters; what is left
// when the stream ends is a last line of its own.
class LineCutter {
 public:
  explicit LineCutter(size_t maxLine) : max_(maxLine < 4 ? 4 : maxLine) {}
  // The lines that `chunk` completes.
  std::vector<std::string> feed(std::string_view chunk);
  // The partial last line, ended; none when the stream ended on a line end.
  std::vector<std::string> finish();

 private:
  size_t max_;
  std::string pending_;
};

// A service's standard output and error (the tunnel clients inherit them)
// become one pipe, read by one thread for the rest of the process's life,
// which passes each line to `writeLine` (the service log's writer, which
// must write its file itself, not to standard output or error). At exit the
// pipe is closed and what is left in it is written.
Result<void> captureServiceOutput(void (*writeLine)(std::string_view));

// A security descriptor that grants full control to the current user,
// SYSTEM, the Administrators group and the service's own SID
// (NT SERVICE\TavrinAgent) only, inheriting nothing from the parent
// folder: files that an administrator's console run or the install step
// makes stay usable by the service. For a directory, the entries are inherited by what is
// created inside it. Built once; never freed.
SECURITY_ATTRIBUTES* privateSecurity(bool directory);

// The SID the service manager gives a service (NT SERVICE\<name>):
// "S-1-5-80-" and the SHA-1 of the upper-cased name in UTF-16LE, read as
// five little-endian 32-bit numbers. Empty when the hash is not to be had.
std::string serviceSidText(std::wstring_view serviceName);

// Makes `dir` (the data folder) the agent's own, at every service start and
// from the install step: no junction or symbolic link on its path (refused,
// naming the element); made with the private access list when missing;
// otherwise an owner other than SYSTEM, Administrators, the service or the
// current user, or an access list that is not protected, grants anyone
// else or does not give the service full control, is taken over: owner and
// private access list on the folder and on everything inside it, junctions
// and links inside removed; a folder another account owned is emptied, so
// nothing it held is used. A folder the process cannot take over is refused
// with its owner and the way out.
Result<void> secureDataDir(const std::string& dir);

}  // namespace tavrin::platform::win
