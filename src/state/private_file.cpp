#include "state/private_file.h"

#include <cerrno>

#include "platform/platform.h"

namespace tavrin {

namespace {

constexpr int kTempAttempts = 10000;

}  // namespace

Result<void> writePrivate(const std::string& path, std::string_view content) {
  const std::string dir = platform::dirName(path);
  if (auto r = platform::mkdirAll(dir, 0700); !r) return r;

  // The temporary file sits beside the target so that the rename stays on
  // one file system.
  std::string tempPath;
  platform::FileHandle file;
  for (int attempt = 1;; ++attempt) {
    tempPath = platform::joinPath(dir, ".frpc-" + std::to_string(platform::fastRandomU32()) + ".toml");
    auto created = platform::createExclusive(tempPath, 0600);
    if (created) {
      file = *created;
      break;
    }
    if (created.error().osErrno() != EEXIST || attempt >= kTempAttempts) return fail(created.error());
  }

  // From here the temporary name goes on every way out; after a successful
  // rename it no longer exists and the removal finds nothing.
  struct RemoveTemp {
    const std::string& p;
    ~RemoveTemp() { (void)platform::removeFile(p); }
  } removeTemp{tempPath};

  // createExclusive's mode is filtered by the umask; make it exact.
  if (auto r = platform::chmodFile(file, tempPath, 0600); !r) {
    (void)platform::closeFile(file, tempPath);
    return r;
  }
  if (auto r = platform::writeAll(file, tempPath, content); !r) {
    (void)platform::closeFile(file, tempPath);
    return r;
  }
  if (auto r = platform::syncFile(file, tempPath); !r) {
    (void)platform::closeFile(file, tempPath);
    return r;
  }
  if (auto r = platform::closeFile(file, tempPath); !r) return r;
  return platform::renameReplace(tempPath, path);
}

}  // namespace tavrin
