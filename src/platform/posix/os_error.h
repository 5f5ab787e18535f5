// Errors of POSIX calls in the platform layer's one form.
#pragma once

#include <cerrno>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/system.h"

namespace tavrin::platform {

inline OsErrorKind osErrorKindOf(int errnum) {
  switch (errnum) {
    case ENOENT: return OsErrorKind::notFound;
    case EEXIST: return OsErrorKind::alreadyExists;
    default: return OsErrorKind::other;
  }
}

// "<prefix>: <system text>", keeping errno and its kind.
inline Error posixError(std::string prefix, int errnum) {
  prefix.append(": ").append(systemErrorText(errnum));
  return Error::os(std::move(prefix), errnum, osErrorKindOf(errnum));
}

// "<op> <path>: <system text>".
inline Error posixError(std::string_view op, std::string_view path, int errnum) {
  std::string prefix;
  prefix.append(op).append(" ").append(path);
  return posixError(std::move(prefix), errnum);
}

}  // namespace tavrin::platform
