// Files on Windows: UTF-8 paths at the boundary, wide calls inside, and an
// explicit owner/SYSTEM/Administrators access list where POSIX uses modes.
// Every error reads "<op> <path>: <system text>" and keeps the Windows code.
#include "platform/windows/os_error.h"  // <windows.h> before the other system headers

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "platform/files.h"
#include "platform/portable.h"
#include "platform/windows/security.h"

namespace tavrin::platform {

namespace {

using win::narrow;
using win::widen;
using win::winError;

HANDLE handleOf(const FileHandle& f) { return reinterpret_cast<HANDLE>(f.native()); }

bool isSep(char c) { return c == '/' || c == '\\'; }

// Length of the volume part: "C:" or "\\host\share" (also "\\?\C:" and
// "\\.\pipe"-like device forms, whose first element stands for the host).
size_t volumeLength(std::string_view p) {
  if (p.size() >= 2 && p[1] == ':' && ((p[0] >= 'a' && p[0] <= 'z') || (p[0] >= 'A' && p[0] <= 'Z'))) return 2;
  if (p.size() >= 3 && isSep(p[0]) && isSep(p[1]) && !isSep(p[2])) {
    size_t i = 3;
    while (i < p.size() && !isSep(p[i])) ++i;  // host
    if (i >= p.size()) return p.size();
    ++i;
    if (i < p.size() && !isSep(p[i])) {
      while (i < p.size() && !isSep(p[i])) ++i;  // share
      return i;
    }
  }
  return 0;
}

// Either slash is read; "\\" is written.
constexpr portable::PathRules kPathRules{'\\', isSep, volumeLength};

DWORD attributesOf(const std::string& path) { return GetFileAttributesW(widen(path).c_str()); }

bool isDirectory(const std::string& path) {
  const DWORD a = attributesOf(path);
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

}  // namespace

namespace {

ReadResult<std::string> readStaged(const std::string& path, size_t limit, bool stateFile) {
  // Backup semantics let a directory open, so that it fails at the read as
  // it does elsewhere; the sharing flags keep writers and renames free to
  // work meanwhile.
  HANDLE h = CreateFileW(widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD e = GetLastError();
    return std::unexpected(ReadFailure{winError("open", path, e), ReadStage::open});
  }
  // A pipe or a device would answer a read only when it has something.
  if (stateFile && GetFileType(h) != FILE_TYPE_DISK) {
    CloseHandle(h);
    return std::unexpected(ReadFailure{Error::make("read " + path + ": not a regular file"), ReadStage::read});
  }
  std::string data;
  char buf[16384];
  while (data.size() < limit) {
    const DWORD want = static_cast<DWORD>(std::min(sizeof buf, limit - data.size()));
    DWORD got = 0;
    if (!ReadFile(h, buf, want, &got, nullptr)) {
      const DWORD e = GetLastError();
      CloseHandle(h);
      if (e == ERROR_BROKEN_PIPE || e == ERROR_HANDLE_EOF) return data;
      return std::unexpected(ReadFailure{winError("read", path, e), ReadStage::read});
    }
    if (got == 0) break;
    data.append(buf, got);
  }
  CloseHandle(h);
  return data;
}

}  // namespace

ReadResult<std::string> readFileStaged(const std::string& path, size_t limit) {
  return readStaged(path, limit, false);
}

ReadResult<std::string> readStateFile(const std::string& path, size_t limit) { return readStaged(path, limit, true); }

bool pathExists(const std::string& path) { return attributesOf(path) != INVALID_FILE_ATTRIBUTES; }

namespace {

// The names in `dir` of entries that have none of the attributes in `skip`.
Result<std::vector<std::string>> listEntries(const std::string& dir, DWORD skip) {
  WIN32_FIND_DATAW fd;
  HANDLE h = FindFirstFileExW(widen(joinPath(dir, "*")).c_str(), FindExInfoBasic, &fd, FindExSearchNameMatch,
                              nullptr, 0);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD e = GetLastError();
    if (e == ERROR_FILE_NOT_FOUND) return std::vector<std::string>{};  // an empty folder
    return fail(winError("open", dir, e));
  }
  std::vector<std::string> names;
  do {
    if (fd.dwFileAttributes & skip) continue;
    names.push_back(win::narrow(fd.cFileName));
  } while (FindNextFileW(h, &fd));
  FindClose(h);
  return names;
}

}  // namespace

Result<std::vector<std::string>> listRegularFiles(const std::string& dir) {
  return listEntries(dir, FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE);
}

Result<std::string> readFileRange(const std::string& path, uint64_t offset, size_t length) {
  HANDLE h = CreateFileW(widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(winError("open", path, GetLastError()));
  LARGE_INTEGER at;
  at.QuadPart = static_cast<LONGLONG>(offset);
  if (!SetFilePointerEx(h, at, nullptr, FILE_BEGIN)) {
    const DWORD e = GetLastError();
    CloseHandle(h);
    return fail(winError("read", path, e));
  }
  std::string data(length, '\0');
  size_t have = 0;
  while (have < length) {
    DWORD got = 0;
    const DWORD want = static_cast<DWORD>(std::min<size_t>(length - have, 1u << 20));
    if (!ReadFile(h, data.data() + have, want, &got, nullptr)) {
      const DWORD e = GetLastError();
      CloseHandle(h);
      if (e == ERROR_HANDLE_EOF) break;
      return fail(winError("read", path, e));
    }
    if (got == 0) break;
    have += got;
  }
  CloseHandle(h);
  data.resize(have);
  return data;
}

std::optional<FileStamp> fileStamp(const std::string& path) {
  HANDLE h = CreateFileW(widen(path).c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info;
  const bool ok = GetFileInformationByHandle(h, &info) != 0;
  CloseHandle(h);
  if (!ok) return std::nullopt;
  auto wide = [](DWORD high, DWORD low) { return (static_cast<uint64_t>(high) << 32) | low; };
  return FileStamp{info.dwVolumeSerialNumber, wide(info.nFileIndexHigh, info.nFileIndexLow),
                   wide(info.nFileSizeHigh, info.nFileSizeLow),
                   static_cast<int64_t>(wide(info.ftLastWriteTime.dwHighDateTime, info.ftLastWriteTime.dwLowDateTime)),
                   (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0};
}

Result<std::vector<std::string>> listFilesFollowingLinks(const std::string& dir) {
  auto names = listEntries(dir, FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE);
  if (names) std::sort(names->begin(), names->end());
  return names;
}

FileHandle::~FileHandle() {
  if (native_ != -1) CloseHandle(reinterpret_cast<HANDLE>(native_));
}

FileHandle& FileHandle::operator=(FileHandle&& o) noexcept {
  if (this != &o) {
    if (native_ != -1) CloseHandle(reinterpret_cast<HANDLE>(native_));
    native_ = o.release();
  }
  return *this;
}

Result<void> makePrivateDirs(const std::string& dir) {
  return portable::makeDirChain(
      dir, kPathRules,
      {
          .isDirectory = [](const std::string& d) -> std::optional<bool> {
            const DWORD a = attributesOf(d);
            if (a == INVALID_FILE_ATTRIBUTES) return std::nullopt;
            return (a & FILE_ATTRIBUTE_DIRECTORY) != 0;
          },
          .notADirectory = [](const std::string& d) { return winError("mkdir", d, ERROR_DIRECTORY); },
          .makeOne = [](const std::string& d) -> Result<void> {
            SECURITY_ATTRIBUTES* sa = win::privateSecurity(true);
            if (!sa) return fail(winError("mkdir", d, GetLastError()));
            if (!CreateDirectoryW(widen(d).c_str(), sa)) {
              const DWORD e = GetLastError();
              // Someone else may have made it meanwhile; a directory there is success.
              if (isDirectory(d)) return {};
              return fail(winError("mkdir", d, e));
            }
            return {};
          },
      });
}

// The data folder is made the agent's own at every start (data_dir.cpp);
// folders elsewhere keep the access lists their owner gave them.
Result<void> checkPrivateDirectory(const std::string&) { return {}; }

std::string dirName(const std::string& path) { return portable::dirName(path, kPathRules); }

std::string joinPath(const std::string& dir, const std::string& name) {
  return portable::joinPath(dir, name, kPathRules);
}

Result<FileHandle> createPrivateFile(const std::string& path) {
  SECURITY_ATTRIBUTES* sa = win::privateSecurity(false);
  if (!sa) return fail(winError("open", path, GetLastError()));
  HANDLE h = CreateFileW(widen(path).c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, sa,
                         CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(winError("open", path, GetLastError()));
  return FileHandle(reinterpret_cast<intptr_t>(h));
}

Result<void> writeAll(FileHandle& f, const std::string& path, std::string_view data) {
  while (!data.empty()) {
    const DWORD want = static_cast<DWORD>(std::min<size_t>(data.size(), 1u << 30));
    DWORD wrote = 0;
    if (!WriteFile(handleOf(f), data.data(), want, &wrote, nullptr)) return fail(winError("write", path, GetLastError()));
    if (wrote == 0) return fail(winError("write", path, ERROR_WRITE_FAULT));
    data.remove_prefix(wrote);
  }
  return {};
}

Result<void> syncFile(FileHandle& f, const std::string& path) {
  if (!FlushFileBuffers(handleOf(f))) return fail(winError("sync", path, GetLastError()));
  return {};
}

Result<void> closeFile(FileHandle& f, const std::string& path) {
  if (!CloseHandle(reinterpret_cast<HANDLE>(f.release()))) return fail(winError("close", path, GetLastError()));
  return {};
}

namespace {

// The rename information class and flags of Windows 10 1607 and later, which
// MinGW's headers only declare for newer _WIN32_WINNT targets.
constexpr int kFileRenameInfoEx = 22;
constexpr DWORD kRenameReplaceIfExists = 0x1;
constexpr DWORD kRenamePosixSemantics = 0x2;

// FILE_RENAME_INFO with the flags word that FileRenameInfoEx reads.
struct RenameInfoEx {
  DWORD flags;
  HANDLE rootDirectory;
  DWORD fileNameLength;  // in bytes, without the terminating zero
  WCHAR fileName[1];
};

bool renameUnsupported(DWORD e) {
  return e == ERROR_INVALID_PARAMETER || e == ERROR_NOT_SUPPORTED || e == ERROR_INVALID_FUNCTION;
}

// Renames `from` over `to` with POSIX semantics: a target that others hold
// open with delete sharing is replaced all the same, and their handles keep
// reading the old file. A renameUnsupported() error means the system or the
// file system does not know the call.
Result<void> posixRenameReplace(const std::wstring& from, const std::wstring& to) {
  auto failed = [&](DWORD e) { return fail(winError("rename", narrow(from) + " " + narrow(to), e)); };
  const DWORD need = GetFullPathNameW(to.c_str(), 0, nullptr, nullptr);
  if (need == 0) return failed(GetLastError());
  std::wstring full(need, L'\0');
  const DWORD len = GetFullPathNameW(to.c_str(), need, full.data(), nullptr);
  if (len == 0 || len >= need) return failed(len == 0 ? GetLastError() : ERROR_BUFFER_OVERFLOW);
  const size_t bytes = offsetof(RenameInfoEx, fileName) + (size_t{len} + 1) * sizeof(WCHAR);
  std::vector<std::uint64_t> buf((bytes + sizeof(std::uint64_t) - 1) / sizeof(std::uint64_t));
  auto* info = reinterpret_cast<RenameInfoEx*>(buf.data());
  info->flags = kRenameReplaceIfExists | kRenamePosixSemantics;
  info->rootDirectory = nullptr;
  info->fileNameLength = static_cast<DWORD>(len * sizeof(WCHAR));
  std::memcpy(info->fileName, full.c_str(), (size_t{len} + 1) * sizeof(WCHAR));

  // The source's own name is renamed, as rename(2) does, not what a link
  // there points at.
  HANDLE h = CreateFileW(from.c_str(), DELETE | SYNCHRONIZE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return failed(GetLastError());
  const BOOL ok = SetFileInformationByHandle(h, static_cast<FILE_INFO_BY_HANDLE_CLASS>(kFileRenameInfoEx), info,
                                             static_cast<DWORD>(buf.size() * sizeof(std::uint64_t)));
  const DWORD e = ok ? 0 : GetLastError();
  CloseHandle(h);
  if (!ok) return failed(e);
  return {};
}

}  // namespace

// MOVEFILE_WRITE_THROUGH is left out on purpose: it only makes a move done
// as a copy (across volumes, with MOVEFILE_COPY_ALLOWED) wait for the copy to
// reach the disk, and these renames stay in one folder.
Result<void> renameReplace(const std::string& from, const std::string& to) {
  const std::wstring wfrom = widen(from), wto = widen(to);
  // A plain MoveFileEx refuses to replace a file that anyone holds open
  // (ERROR_ACCESS_DENIED), even a reader that shares delete access; a reader
  // without delete sharing (a virus scanner, an indexer, another program
  // reading the status file) blocks it with ERROR_SHARING_VIOLATION too. The
  // POSIX rename of Windows 10 1607+ on NTFS replaces a target whose readers
  // all share delete access; a reader that does not blocks it as well, so a
  // few short retries ride out the ones that let go soon. Where the POSIX
  // rename is unknown (older systems, FAT, network shares), the retries are
  // all there is, and MoveFileEx's error is the one reported.
  DWORD e = 0;
  bool posix = true;
  for (int attempt = 0; attempt < 10; ++attempt) {
    if (MoveFileExW(wfrom.c_str(), wto.c_str(), MOVEFILE_REPLACE_EXISTING)) return {};
    e = GetLastError();
    if (e != ERROR_ACCESS_DENIED && e != ERROR_SHARING_VIOLATION) break;
    if (isDirectory(to)) break;  // never replaced; no reader to wait for
    if (posix) {
      auto renamed = posixRenameReplace(wfrom, wto);
      if (renamed) return {};
      posix = !renameUnsupported(win::winCode(renamed.error()));
    }
    Sleep(static_cast<DWORD>(10 * (attempt + 1)));
  }
  return fail(winError("rename", from + " " + to, e));
}

Result<void> renameNoReplace(const std::string& from, const std::string& to) {
  // Without MOVEFILE_REPLACE_EXISTING a taken name fails (ERROR_ALREADY_EXISTS).
  if (MoveFileExW(widen(from).c_str(), widen(to).c_str(), 0)) return {};
  return fail(winError("rename", from + " " + to, GetLastError()));
}

// A rename on NTFS is a change of the folder's index, written to the
// volume's log as one transaction: after a crash the name holds the old file
// or the new one, never a mix, and the new file's data is on disk already
// (syncFile ran before the rename). The log itself reaches the disk lazily,
// within seconds, so a crash right after the rename may bring back the old
// file. Windows has no documented call that commits one folder's entries:
// FlushFileBuffers on a folder handle is not documented to do it, and on the
// volume handle it needs administrator rights and flushes every file. So
// there is nothing to call here, and nothing is claimed.
Result<void> syncDirectory(const std::string&) { return {}; }

Result<void> removeFile(const std::string& path) {
  const std::wstring w = widen(path);
  if (DeleteFileW(w.c_str())) return {};
  const DWORD deleteErr = GetLastError();
  // An empty directory goes too; report DeleteFile's error unless
  // RemoveDirectory tells more.
  if (RemoveDirectoryW(w.c_str())) return {};
  const DWORD rmdirErr = GetLastError();
  return fail(winError("remove", path, rmdirErr != ERROR_DIRECTORY ? rmdirErr : deleteErr));
}

Result<FileHandle> openLockFile(const std::string& path, bool mayCreate) {
  SECURITY_ATTRIBUTES* sa = mayCreate ? win::privateSecurity(false) : nullptr;
  if (mayCreate && !sa) return fail(winError("open", path, GetLastError()));
  HANDLE h = CreateFileW(widen(path).c_str(), mayCreate ? GENERIC_READ | GENERIC_WRITE : GENERIC_READ,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, sa,
                         mayCreate ? OPEN_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(winError("open", path, GetLastError()));
  return FileHandle(reinterpret_cast<intptr_t>(h));
}

Result<bool> tryLockExclusive(FileHandle& f, const std::string& path) {
  // A range far past the end of the file: a byte-range lock on Windows also
  // bars other processes from reading the bytes it covers, and nobody ever
  // reads these.
  OVERLAPPED at{};
  at.Offset = 0;
  at.OffsetHigh = 0x7FFFFFF0;
  if (LockFileEx(handleOf(f), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) return true;
  const DWORD e = GetLastError();
  if (e == ERROR_LOCK_VIOLATION || e == ERROR_IO_PENDING) return false;
  return fail(winError("lock", path, e));
}

}  // namespace tavrin::platform
