// Files on POSIX system calls. Every error reads "<op> <path>: <strerror>"
// and keeps errno, so callers can tell "does not exist" from other failures.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "platform/files.h"
#include "platform/portable.h"
#include "platform/posix/os_error.h"

namespace tavrin::platform {

namespace {

Error osError(std::string_view op, const std::string& path, int errnum) { return posixError(op, path, errnum); }

int fdOf(const FileHandle& f) { return static_cast<int>(f.native()); }

constexpr mode_t kPrivateDirMode = 0700;
constexpr mode_t kPrivateFileMode = 0600;

bool isSlash(char c) { return c == '/'; }
size_t noVolume(std::string_view) { return 0; }
constexpr portable::PathRules kPathRules{'/', isSlash, noVolume};

std::string cleanPath(std::string_view path) { return portable::cleanPath(path, kPathRules); }

bool isDirectory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

namespace {

ReadResult<std::string> readStaged(const std::string& path, size_t limit, bool stateFile) {
  // O_NONBLOCK: an open of a FIFO would wait for a writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | (stateFile ? O_NONBLOCK | O_NOCTTY : 0));
  if (fd < 0) {
    const int e = errno;
    return std::unexpected(ReadFailure{osError("open", path, e), ReadStage::open});
  }
  if (stateFile) {
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      return std::unexpected(ReadFailure{Error::make("read " + path + ": not a regular file"), ReadStage::read});
    }
  }
  // Read straight into the string: a buffer on the stack would leave its
  // pages touched, and so resident, for the thread's whole life.
  constexpr size_t kChunk = 16384;
  std::string data;
  while (data.size() < limit) {
    const size_t have = data.size();
    const size_t want = std::min(kChunk, limit - have);
    data.resize(have + want);
    const ssize_t n = ::read(fd, data.data() + have, want);
    const int e = errno;
    data.resize(have + static_cast<size_t>(std::max<ssize_t>(n, 0)));
    if (n < 0) {
      if (e == EINTR) continue;
      ::close(fd);
      return std::unexpected(ReadFailure{osError("read", path, e), ReadStage::read});
    }
    if (n == 0) break;
  }
  ::close(fd);
  data.shrink_to_fit();  // a short file keeps no room for a chunk it never had
  return data;
}

}  // namespace

ReadResult<std::string> readFileStaged(const std::string& path, size_t limit) {
  return readStaged(path, limit, false);
}

ReadResult<std::string> readStateFile(const std::string& path, size_t limit) { return readStaged(path, limit, true); }

bool pathExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

Result<std::vector<std::string>> listRegularFiles(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return fail(osError("open", dir, errno));
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d)) {
    bool regular = false;
#ifdef DT_REG
    if (e->d_type == DT_REG) regular = true;
    if (e->d_type == DT_UNKNOWN)
#endif
    {
      struct stat st;
      regular = ::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
    }
    if (regular) names.emplace_back(e->d_name);
  }
  ::closedir(d);
  return names;
}

Result<std::string> readFileRange(const std::string& path, uint64_t offset, size_t length) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(osError("open", path, errno));
  std::string data(length, '\0');
  size_t have = 0;
  while (have < length) {
    const ssize_t n = ::pread(fd, data.data() + have, length - have, static_cast<off_t>(offset + have));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int e = errno;
      ::close(fd);
      return fail(osError("read", path, e));
    }
    if (n == 0) break;
    have += static_cast<size_t>(n);
  }
  ::close(fd);
  data.resize(have);
  return data;
}

std::optional<FileStamp> fileStamp(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileStamp{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                   static_cast<uint64_t>(st.st_size),
                   static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec, S_ISDIR(st.st_mode)};
}

Result<std::vector<std::string>> listFilesFollowingLinks(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return fail(osError("open", dir, errno));
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d)) {
    struct stat st;
    if (::fstatat(::dirfd(d), e->d_name, &st, 0) == 0 && S_ISREG(st.st_mode)) names.emplace_back(e->d_name);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

FileHandle::~FileHandle() {
  if (native_ != -1) ::close(static_cast<int>(native_));
}

FileHandle& FileHandle::operator=(FileHandle&& o) noexcept {
  if (this != &o) {
    if (native_ != -1) ::close(static_cast<int>(native_));
    native_ = o.release();
  }
  return *this;
}

Result<void> makePrivateDirs(const std::string& dir) {
  return portable::makeDirChain(
      dir, kPathRules,
      {
          .isDirectory = [](const std::string& d) -> std::optional<bool> {
            struct stat st;
            if (::stat(d.c_str(), &st) != 0) return std::nullopt;
            return S_ISDIR(st.st_mode);
          },
          .notADirectory = [](const std::string& d) { return osError("mkdir", d, ENOTDIR); },
          .makeOne = [](const std::string& d) -> Result<void> {
            if (::mkdir(d.c_str(), kPrivateDirMode) != 0) {
              const int e = errno;
              // Someone else may have made it meanwhile; a directory there is success.
              if (isDirectory(d)) return {};
              return fail(osError("mkdir", d, e));
            }
            return {};
          },
      });
}

namespace {

// One directory of the chain: owned by root or by this user, and not
// writable by group or others, except a root-owned one with the sticky bit
// (/tmp): there no one can remove or rename a file of another user, and the
// agent's writes go through a new file of its own (created exclusively)
// renamed into place, so what it wrote stays what it wrote.
Result<void> checkTrustedDirectory(const std::string& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) return fail(osError("stat", dir, errno));
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
    return fail(Error::make("directory " + dir + " is owned by another user (uid " + std::to_string(st.st_uid) + ")"));
  }
  if (st.st_uid == 0 && (st.st_mode & S_ISVTX)) return {};
  if (st.st_mode & S_IWOTH) return fail(Error::make("directory " + dir + " is writable by others"));
  if (st.st_mode & S_IWGRP) return fail(Error::make("directory " + dir + " is writable by its group"));
  return {};
}

// The directory and each one above it, up to the root.
Result<void> checkTrustedChain(std::string dir) {
  for (;;) {
    if (auto r = checkTrustedDirectory(dir); !r) return r;
    if (dir == "/") return {};
    dir = dirName(dir);
  }
}

}  // namespace

Result<void> checkPrivateDirectory(const std::string& dir) {
  std::string absolute = dir;
  if (absolute.empty() || absolute[0] != '/') {
    char cwd[4096];
    if (::getcwd(cwd, sizeof cwd) == nullptr) return fail(osError("getcwd", dir, errno));
    absolute = std::string(cwd) + "/" + absolute;
  }
  // Both the directories the path names on its way (a link among them is
  // followed to the directory it names) and, where a link leads elsewhere,
  // those of the place it leads to.
  const std::string named = cleanPath(absolute);
  if (auto r = checkTrustedChain(named); !r) return r;
  char* real = ::realpath(named.c_str(), nullptr);
  if (real == nullptr) return fail(osError("realpath", dir, errno));
  const std::string resolved(real);
  ::free(real);
  return resolved == named ? Result<void>{} : checkTrustedChain(resolved);
}

std::string dirName(const std::string& path) { return portable::dirName(path, kPathRules); }

std::string joinPath(const std::string& dir, const std::string& name) {
  return portable::joinPath(dir, name, kPathRules);
}

Result<FileHandle> createPrivateFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, kPrivateFileMode);
  if (fd < 0) return fail(osError("open", path, errno));
  FileHandle file(fd);
  // The create mode is filtered by the umask; make it exact.
  if (::fchmod(fd, kPrivateFileMode) != 0) {
    const int e = errno;
    file = FileHandle();
    (void)::unlink(path.c_str());
    return fail(osError("chmod", path, e));
  }
  return file;
}

Result<void> writeAll(FileHandle& f, const std::string& path, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fdOf(f), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(osError("write", path, errno));
    }
    // write(2) makes progress or reports an error; zero would loop forever.
    if (n == 0) return fail(osError("write", path, EIO));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<void> syncFile(FileHandle& f, const std::string& path) {
  while (::fsync(fdOf(f)) != 0) {
    if (errno != EINTR) return fail(osError("sync", path, errno));
  }
  return {};
}

Result<void> closeFile(FileHandle& f, const std::string& path) {
  // No retry on EINTR: on Linux the descriptor is gone either way.
  if (::close(static_cast<int>(f.release())) != 0) return fail(osError("close", path, errno));
  return {};
}

Result<void> renameReplace(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return fail(osError("rename", from + " " + to, errno));
  return {};
}

Result<void> renameNoReplace(const std::string& from, const std::string& to) {
  // A second name for the file, then the first one goes: link() never
  // replaces what is there.
  if (::link(from.c_str(), to.c_str()) == 0) {
    (void)::unlink(from.c_str());
    return {};
  }
  const int e = errno;
  if (e != EPERM && e != ENOSYS && e != EOPNOTSUPP) return fail(osError("rename", from + " " + to, e));
  // A file system without hard links (FAT): look, then rename. Not atomic
  // against a writer outside the agent, which its instance lock keeps out.
  struct stat st;
  if (::lstat(to.c_str(), &st) == 0) return fail(osError("rename", from + " " + to, EEXIST));
  return renameReplace(from, to);
}

Result<void> syncDirectory(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(osError("open", dir, errno));
  FileHandle handle(fd);
  return syncFile(handle, dir);
}

Result<void> removeFile(const std::string& path) {
  if (::unlink(path.c_str()) == 0) return {};
  const int unlinkErr = errno;
  // An empty directory goes too; report unlink's error unless rmdir tells more.
  if (::rmdir(path.c_str()) == 0) return {};
  const int rmdirErr = errno;
  return fail(osError("remove", path, rmdirErr != ENOTDIR ? rmdirErr : unlinkErr));
}

Result<FileHandle> openLockFile(const std::string& path, bool mayCreate) {
  const int flags = mayCreate ? (O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW) : (O_RDONLY | O_CLOEXEC);
  const int fd = ::open(path.c_str(), flags, kPrivateFileMode);
  if (fd < 0) return fail(osError("open", path, errno));
  return FileHandle(fd);
}

Result<bool> tryLockExclusive(FileHandle& f, const std::string& path) {
  // flock belongs to the open file, not to the process: no other descriptor
  // of ours that closes can drop it, as it would a POSIX record lock.
  for (;;) {
    if (::flock(fdOf(f), LOCK_EX | LOCK_NB) == 0) return true;
    if (errno == EWOULDBLOCK) return false;
    if (errno != EINTR) return fail(osError("lock", path, errno));
  }
}

}  // namespace tavrin::platform
