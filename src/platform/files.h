// Files and paths. Error texts follow one form: "<operation> <path>:
// <system message>". The system's error code stays on the error, with its
// portable kind (OsErrorKind::notFound, OsErrorKind::alreadyExists) for
// callers to test.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tavrin::platform {

// ---- files -----------------------------------------------------------------

enum class ReadStage { open, read };

// A failed read: its error, and whether opening or reading failed.
struct ReadFailure {
  Error error;
  ReadStage stage;
};
template <class T>
using ReadResult = std::expected<T, ReadFailure>;

// Reads the whole file, or at most `limit` bytes of it.
// Errors: "open PATH: No such file or directory", "read PATH: Is a directory".
ReadResult<std::string> readFileStaged(const std::string& path, size_t limit = SIZE_MAX);
// The same read of a file the agent wrote itself and reads back (the
// diagnostic record, the running set's record): opened without waiting, and
// anything but a regular file (a FIFO, a device) is refused at the read
// stage: "read PATH: not a regular file". Nothing put at such a path can
// hold the agent up.
ReadResult<std::string> readStateFile(const std::string& path, size_t limit);
// The same read, for a caller that does not ask where it failed.
Result<std::string> readFile(const std::string& path, size_t limit = SIZE_MAX);

// Reads a small file (a setting, an id) whole. One that holds more than
// `limit` bytes, or never ends (a device such as /dev/zero), is refused
// without reading further: "read PATH: file is larger than N bytes".
Result<std::string> readSmallFile(const std::string& path, size_t limit);

// True when a status query on the path succeeds (any kind of file).
bool pathExists(const std::string& path);

// The names of the regular files directly inside `dir`: no directories, no
// links or other reparse points. Error: "open DIR: ...".
Result<std::vector<std::string>> listRegularFiles(const std::string& dir);

// `length` bytes of the file from `offset` on, fewer where it ends sooner.
// Errors: "open PATH: ...", "read PATH: ...".
Result<std::string> readFileRange(const std::string& path, uint64_t offset, size_t length);

// What a path names now, links followed, so that a change shows: which file
// it is (device and inode; volume and file index on Windows), its size and
// its last modification. A file replaced by a rename, rewritten in place or
// touched gives another stamp.
struct FileStamp {
  uint64_t device = 0;
  uint64_t file = 0;
  uint64_t size = 0;
  int64_t modified = 0;  // in the system's own units
  bool directory = false;
  bool operator==(const FileStamp&) const = default;
};
// Empty when the path cannot be queried (missing, no permission).
std::optional<FileStamp> fileStamp(const std::string& path);

// The names directly inside `dir` of its files and of its links to files
// (a folder of certificates named by their hash is links). Error: "open DIR: ...".
Result<std::vector<std::string>> listFilesFollowingLinks(const std::string& dir);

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

}  // namespace tavrin::platform
