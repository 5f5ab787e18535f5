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

// %ProgramData%\Tavrin, where the agent keeps its files by default.
std::string dataDir();

// A security descriptor that grants full control to the current user,
// SYSTEM and the Administrators group only, inheriting nothing from the
// parent folder. For a directory, the entries are inherited by what is
// created inside it. Built once; never freed.
SECURITY_ATTRIBUTES* privateSecurity(bool directory);

}  // namespace tavrin::platform::win
