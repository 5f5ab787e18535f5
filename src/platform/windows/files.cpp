// Files on Windows: UTF-8 paths at the boundary, wide calls inside, and an
// explicit owner/SYSTEM/Administrators access list where POSIX uses modes.
// Every error reads "<op> <path>: <system text>" and keeps the Windows code.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/platform.h"
#include "platform/windows/stop_control.h"
#include "platform/windows/win_util.h"

namespace tavrin::platform {

namespace {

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

// Lexical clean-up: volume kept, either slash accepted and written as "\",
// repeated separators, "." and resolvable ".." elements removed.
std::string cleanPath(std::string_view path) {
  const size_t volLen = volumeLength(path);
  std::string vol(path.substr(0, volLen));
  for (char& c : vol) {
    if (c == '/') c = '\\';
  }
  std::string_view rest = path.substr(volLen);
  if (rest.empty()) {
    // "\\host\share" stays as it is; "C:" is the drive's current directory.
    if (volLen > 2) return vol;
    return vol + ".";
  }
  const bool rooted = isSep(rest[0]);
  const size_t n = rest.size();
  std::string out;
  size_t r = 0, dotdot = 0;
  if (rooted) {
    out.push_back('\\');
    r = dotdot = 1;
  }
  while (r < n) {
    if (isSep(rest[r])) {
      ++r;
    } else if (rest[r] == '.' && (r + 1 == n || isSep(rest[r + 1]))) {
      ++r;
    } else if (rest[r] == '.' && r + 1 < n && rest[r + 1] == '.' && (r + 2 == n || isSep(rest[r + 2]))) {
      r += 2;
      if (out.size() > dotdot) {
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '\\') --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('\\');
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('\\');
      for (; r < n && !isSep(rest[r]); ++r) out.push_back(rest[r]);
    }
  }
  if (out.empty()) out = ".";
  return vol + out;
}

DWORD attributesOf(const std::string& path) { return GetFileAttributesW(widen(path).c_str()); }

bool isDirectory(const std::string& path) {
  const DWORD a = attributesOf(path);
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

}  // namespace

ReadResult<std::string> readFileStaged(const std::string& path, size_t limit) {
  // Backup semantics let a directory open, so that it fails at the read as
  // it does elsewhere; the sharing flags keep writers and renames free to
  // work meanwhile.
  HANDLE h = CreateFileW(widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD e = GetLastError();
    return std::unexpected(ReadFailure{winError("open", path, e), ReadStage::open});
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

bool pathExists(const std::string& path) { return attributesOf(path) != INVALID_FILE_ATTRIBUTES; }

Result<std::vector<std::string>> listRegularFiles(const std::string& dir) {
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
    if (fd.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)) continue;
    names.push_back(win::narrow(fd.cFileName));
  } while (FindNextFileW(h, &fd));
  FindClose(h);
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
  const DWORD a = attributesOf(dir);
  if (a != INVALID_FILE_ATTRIBUTES) {
    if (a & FILE_ATTRIBUTE_DIRECTORY) return {};
    return fail(winError("mkdir", dir, ERROR_DIRECTORY));
  }
  // The parent first; trailing separators do not count as an element, and
  // the volume ("C:", "\\host\share") is never made.
  const size_t vol = volumeLength(dir);
  size_t end = dir.size();
  while (end > vol + 1 && isSep(dir[end - 1])) --end;
  size_t sep = end;
  while (sep > vol && !isSep(dir[sep - 1])) --sep;
  if (sep > vol + 1) {
    if (auto r = makePrivateDirs(dir.substr(0, sep - 1)); !r) return r;
  }
  SECURITY_ATTRIBUTES* sa = win::privateSecurity(true);
  if (!sa) return fail(winError("mkdir", dir, GetLastError()));
  if (!CreateDirectoryW(widen(dir).c_str(), sa)) {
    const DWORD e = GetLastError();
    // Someone else may have made it meanwhile; a directory there is success.
    if (isDirectory(dir)) return {};
    return fail(winError("mkdir", dir, e));
  }
  return {};
}

// The data folder is made the agent's own at every start (data_dir.cpp);
// folders elsewhere keep the access lists their owner gave them.
Result<void> checkPrivateDirectory(const std::string&) { return {}; }

std::string dirName(const std::string& path) {
  const size_t vol = volumeLength(path);
  size_t i = path.size();
  while (i > vol && !isSep(path[i - 1])) --i;
  const std::string dir = cleanPath(std::string_view(path).substr(vol, i - vol));
  if (dir == "." && vol > 2) return cleanPath(std::string_view(path).substr(0, vol));
  return cleanPath(path.substr(0, vol) + dir);
}

std::string joinPath(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name.empty() ? std::string() : cleanPath(name);
  if (name.empty()) return cleanPath(dir);
  // "/" + "x" must not become "//x", a network share.
  return cleanPath(isSep(dir.back()) ? dir + name : dir + "\\" + name);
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
// reading the old file. Returns 0 or the Windows error; renameUnsupported()
// errors mean the system or the file system does not know the call.
DWORD posixRenameReplace(const std::wstring& from, const std::wstring& to) {
  const DWORD need = GetFullPathNameW(to.c_str(), 0, nullptr, nullptr);
  if (need == 0) return GetLastError();
  std::wstring full(need, L'\0');
  const DWORD len = GetFullPathNameW(to.c_str(), need, full.data(), nullptr);
  if (len == 0 || len >= need) return len == 0 ? GetLastError() : ERROR_BUFFER_OVERFLOW;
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
  if (h == INVALID_HANDLE_VALUE) return GetLastError();
  const BOOL ok = SetFileInformationByHandle(h, static_cast<FILE_INFO_BY_HANDLE_CLASS>(kFileRenameInfoEx), info,
                                             static_cast<DWORD>(buf.size() * sizeof(std::uint64_t)));
  const DWORD e = ok ? 0 : GetLastError();
  CloseHandle(h);
  return e;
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
      const DWORD pe = posixRenameReplace(wfrom, wto);
      if (pe == 0) return {};
      posix = !renameUnsupported(pe);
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

namespace win {

namespace {

HANDLE openLogForAppend(const std::wstring& path) {
  return CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                     privateSecurity(false), OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// The rotation for a log that cannot be renamed, because a reader holds it
// (or the older file) without delete sharing: its content is copied into
// `old` and the log emptied in place. False when either file cannot be opened
// for that or the copy fails; the log is left whole then.
bool copyAndTruncate(const std::wstring& path, const std::wstring& old) {
  HANDLE src = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (src == INVALID_HANDLE_VALUE) return false;
  HANDLE dst = CreateFileW(old.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, privateSecurity(false),
                           CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (dst == INVALID_HANDLE_VALUE) {
    CloseHandle(src);
    return false;
  }
  std::vector<char> buf(64 * 1024);
  bool ok = true;
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(src, buf.data(), static_cast<DWORD>(buf.size()), &got, nullptr)) {
      ok = false;
      break;
    }
    if (got == 0) break;
    DWORD wrote = 0;
    if (!WriteFile(dst, buf.data(), got, &wrote, nullptr) || wrote != got) {
      ok = false;
      break;
    }
  }
  CloseHandle(dst);
  const LARGE_INTEGER start{};
  ok = ok && SetFilePointerEx(src, start, nullptr, FILE_BEGIN) && SetEndOfFile(src);
  CloseHandle(src);
  return ok;
}

}  // namespace

void appendRotatingLog(const std::wstring& path, std::string_view text, uint64_t cap) {
  HANDLE h = openLogForAppend(path);
  if (h == INVALID_HANDLE_VALUE) return;  // held without write sharing: it cannot grow either
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(h, &size)) {
    CloseHandle(h);
    return;
  }
  const uint64_t now = static_cast<uint64_t>(size.QuadPart);
  if (now > 0 && now + text.size() > cap) {
    CloseHandle(h);
    const std::wstring old = path + L".1";
    const bool rotated =
        MoveFileExW(path.c_str(), old.c_str(), MOVEFILE_REPLACE_EXISTING) || copyAndTruncate(path, old);
    // Neither way open: the log may go on to twice the cap, then lines are
    // dropped until a later write can rotate it.
    if (!rotated && now + text.size() > 2 * cap) return;
    h = openLogForAppend(path);
    if (h == INVALID_HANDLE_VALUE) return;
  }
  DWORD written = 0;
  WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  CloseHandle(h);
}

void appendServiceLogFile(std::string_view text) {
  // Never destroyed: the clients' output reader may write while the process exits.
  static const std::wstring* path = new std::wstring(widen(dataDir() + "\\tavrin-agent.log"));
  appendRotatingLog(*path, text, 1u << 20);
}

}  // namespace win

}  // namespace tavrin::platform
