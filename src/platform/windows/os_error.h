// The Windows implementation's base: <windows.h> included the one way every
// file needs it, UTF-8 <-> UTF-16 at the API boundary, and errors of Windows
// calls in the platform layer's one form.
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

// The Windows error code an error of winError() carries.
inline DWORD winCode(const Error& e) { return static_cast<DWORD>(e.osErrno()); }

}  // namespace tavrin::platform::win
