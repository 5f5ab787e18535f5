#include "state/private_file.h"

#include "platform/platform.h"

namespace tavrin {

namespace {

constexpr int kTempAttempts = 10000;

}  // namespace

Result<void> writePrivate(const std::string& path, std::string_view content) {
  const std::string dir = platform::dirName(path);
  if (auto r = platform::makePrivateDirs(dir); !r) return r;

  // The temporary file sits beside the target so that the rename stays on
  // one file system.
  std::string tempPath;
  platform::FileHandle file;
  for (int attempt = 1;; ++attempt) {
    tempPath = platform::joinPath(dir, ".frpc-" + std::to_string(platform::fastRandomU32()) + ".toml");
    auto created = platform::createPrivateFile(tempPath);
    if (created) {
      file = std::move(*created);
      break;
    }
    if (!created.error().alreadyExists() || attempt >= kTempAttempts) return fail(created.error());
  }

  // From here the temporary name goes on every way out; after a successful
  // rename it no longer exists and the removal finds nothing.
  // A file still open is closed first: Windows cannot remove an open file.
  struct RemoveTemp {
    platform::FileHandle& f;
    const std::string& p;
    ~RemoveTemp() {
      f = platform::FileHandle();
      (void)platform::removeFile(p);
    }
  } removeTemp{file, tempPath};

  if (auto r = platform::writeAll(file, tempPath, content); !r) return r;
  if (auto r = platform::syncFile(file, tempPath); !r) return r;
  if (auto r = platform::closeFile(file, tempPath); !r) return r;
  if (auto r = platform::renameReplace(tempPath, path); !r) return r;
  // The file is in place either way; without this a power cut could still
  // take the new name away (a router would then lose a device id it was
  // just given). A failure here does not undo the write.
  (void)platform::syncDirectory(dir);
  return {};
}

}  // namespace tavrin
