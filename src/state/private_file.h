#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tavrin {

// The most a setting file or an id file may hold.
constexpr size_t kSettingFileLimit = 64 * 1024;

// Whether a write also flushes its directory, so that the new name itself
// survives a power cut. A caller that writes several files into one folder
// may defer it and flush the folder once (platform::syncDirectory).
enum class DirectoryFlush { each, deferred };

// Replaces the file at `path` atomically with `content`, mode 0600, its
// directory chain created with mode 0700, through a temporary named
// ".frpc-N.toml" beside it whatever the file is. Errors are the underlying
// ones.
Result<void> writePrivate(const std::string& path, std::string_view content,
                          DirectoryFlush flush = DirectoryFlush::each);

// The same, but only where no file is at `path` yet: a taken name fails
// with OsErrorKind::alreadyExists and what is there stays untouched.
Result<void> createPrivate(const std::string& path, std::string_view content);

// Tells, without touching `path`, whether writePrivate could store `size`
// bytes there now: the same directory chain and a temporary file of that
// size beside the target, removed again. Catches a read-only or full file
// system before anything that depends on the write is asked for.
Result<void> probePrivateWrite(const std::string& path, size_t size);

}  // namespace tavrin
