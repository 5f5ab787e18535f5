#include "state/private_file.h"

#include "platform/platform.h"

namespace tavrin {

namespace {

constexpr int kTempAttempts = 10000;

// A new private temporary file beside the target, so that the final rename
// stays on one file system; its name goes again on every way out. Every
// private write names its temporary ".frpc-N.toml" (N a random 32-bit
// number in decimal), whatever it writes: JSON records and id files too.
// The name is part of the agent's documented file layout, so it stays
// the same for every kind of file.
class TempFile {
 public:
  static Result<TempFile> create(const std::string& dir) {
    TempFile t;
    for (int attempt = 1;; ++attempt) {
      t.path_ = platform::joinPath(dir, ".frpc-" + std::to_string(platform::fastRandomU32()) + ".toml");
      auto created = platform::createPrivateFile(t.path_);
      if (created) {
        t.file_ = std::move(*created);
        return t;
      }
      if (!created.error().alreadyExists() || attempt >= kTempAttempts) return fail(created.error());
    }
  }
  TempFile(TempFile&& o) noexcept : path_(std::move(o.path_)), file_(std::move(o.file_)) { o.path_.clear(); }
  TempFile& operator=(TempFile&&) = delete;
  // After a successful rename the name no longer exists and the removal
  // finds nothing. A file still open is closed first: Windows cannot remove
  // an open file.
  ~TempFile() {
    if (path_.empty()) return;
    file_ = platform::FileHandle();
    (void)platform::removeFile(path_);
  }

  const std::string& path() const { return path_; }

  Result<void> write(std::string_view content) { return platform::writeAll(file_, path_, content); }

  // Content written, flushed to stable storage and closed.
  Result<void> fill(std::string_view content) {
    if (auto r = write(content); !r) return r;
    if (auto r = platform::syncFile(file_, path_); !r) return r;
    return platform::closeFile(file_, path_);
  }

 private:
  TempFile() = default;
  std::string path_;
  platform::FileHandle file_;
};

Result<void> writeThrough(const std::string& path, std::string_view content, bool replace, DirectoryFlush flush) {
  const std::string dir = platform::dirName(path);
  if (auto r = platform::makePrivateDirs(dir); !r) return r;
  // Another user who can change the folder could swap the file between this
  // write and its reader (a tunnel client reading its configuration).
  if (auto r = platform::checkPrivateDirectory(dir); !r) return r;
  auto temp = TempFile::create(dir);
  if (!temp) return fail(temp.error());
  if (auto r = temp->fill(content); !r) return r;
  auto moved = replace ? platform::renameReplace(temp->path(), path) : platform::renameNoReplace(temp->path(), path);
  if (!moved) return moved;
  // The file is in place either way; without this a power cut could still
  // take the new name away (a router would then lose a device id it was
  // just given). A failure here does not undo the write.
  if (flush == DirectoryFlush::each) (void)platform::syncDirectory(dir);
  return {};
}

}  // namespace

Result<void> writePrivate(const std::string& path, std::string_view content, DirectoryFlush flush) {
  return writeThrough(path, content, true, flush);
}

Result<void> createPrivate(const std::string& path, std::string_view content) {
  return writeThrough(path, content, false, DirectoryFlush::each);
}

Result<void> probePrivateWrite(const std::string& path, size_t size) {
  const std::string dir = platform::dirName(path);
  if (auto r = platform::makePrivateDirs(dir); !r) return r;
  if (auto r = platform::checkPrivateDirectory(dir); !r) return r;
  auto temp = TempFile::create(dir);
  if (!temp) return fail(temp.error());
  // No flush: the probe only has to meet a full or read-only file system,
  // and it must not wear a router's flash. The file goes with `temp`.
  return temp->write(std::string(size, '\n'));
}

}  // namespace tavrin
