// What the platform layer's results look like on each system, for the tests
// that run on both: error texts, path separators and the private protection
// of a file (mode 0600/0700 on POSIX, the private access list on Windows).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "platform/platform.h"

#ifdef _WIN32
#include "platform/windows/win_test_support.h"
#endif

// The system's text for an error: the POSIX text given, or Windows' own text
// of the error code given (an ERROR_* name, left unevaluated elsewhere).
#ifdef _WIN32
#define TAVRIN_OS_TEXT(posixText, windowsCode) (::tavrin::platform::systemErrorText(static_cast<int>(windowsCode)))
#else
#define TAVRIN_OS_TEXT(posixText, windowsCode) (std::string(posixText))
#endif

namespace tavrin::testing_support {

// A path written with "/" in the system's own form ("\" on Windows).
inline std::string nativeSeparators(std::string p) {
#ifdef _WIN32
  std::replace(p.begin(), p.end(), '/', '\\');
#endif
  return p;
}

// Checks that only the owner (and, on Windows, SYSTEM and the
// Administrators) can reach the file or directory at `p`.
inline void expectPrivatePath(const std::filesystem::path& p, bool directory) {
#ifdef _WIN32
  expectPrivate(p.string(), directory);
#else
  namespace fs = std::filesystem;
  const fs::perms want = directory ? fs::perms::owner_all : fs::perms::owner_read | fs::perms::owner_write;
  EXPECT_EQ(fs::status(p).permissions() & fs::perms::mask, want) << p;
#endif
}

}  // namespace tavrin::testing_support
