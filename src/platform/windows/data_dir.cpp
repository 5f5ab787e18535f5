// The agent's data folder on Windows (%ProgramData%\Tavrin by default).
// Anyone may create a folder under %ProgramData%, so the folder is checked
// at every service start and made the agent's own: no junction or symbolic
// link on its path, an owner the agent trusts, and the protected private
// access list on it and on everything inside it.
#include "platform/windows/data_dir.h"

#include "platform/windows/os_error.h"  // <windows.h> before the other system headers

#include <aclapi.h>
#include <shlobj.h>

#include <string>
#include <vector>

#include "base/log.h"
#include "platform/files.h"
#include "platform/system.h"
#include "platform/windows/security.h"

namespace tavrin::platform::win {

namespace {

// How deep the takeover walks into the folder; the agent makes two levels.
constexpr int kMaxDepth = 32;

// The start of the first element below the volume: "C:\", "\\?\C:\",
// "\\server\share\", "\\?\UNC\server\share\".
size_t firstElement(const std::wstring& p) {
  auto sep = [](wchar_t c) { return c == L'\\' || c == L'/'; };
  size_t i = 0;
  if (p.size() >= 4 && sep(p[0]) && sep(p[1]) && (p[2] == L'?' || p[2] == L'.') && sep(p[3])) {
    i = 4;
    if (p.compare(i, 4, L"UNC\\") == 0) {
      i += 4;
      for (int parts = 0; parts < 2 && i < p.size(); ++parts) {
        while (i < p.size() && !sep(p[i])) ++i;
        if (i < p.size()) ++i;
      }
      return i;
    }
  } else if (p.size() >= 2 && sep(p[0]) && sep(p[1])) {
    i = 2;
    for (int parts = 0; parts < 2 && i < p.size(); ++parts) {
      while (i < p.size() && !sep(p[i])) ++i;
      if (i < p.size()) ++i;
    }
    return i;
  }
  if (i + 1 < p.size() && p[i + 1] == L':') i += 2;
  while (i < p.size() && sep(p[i])) ++i;
  return i;
}

Error refuseLink(const std::string& dir, const std::wstring& element) {
  return Error::make("data folder " + dir + ": " + narrow(element) +
                     " is a junction or symbolic link; refusing to use it");
}

// Checks each existing element of `full` (an absolute path) from the volume
// down. Sets `missing` when the last element does not exist yet.
Result<void> checkPath(const std::string& dir, const std::wstring& full, bool& missing) {
  missing = false;
  size_t i = firstElement(full);
  while (i < full.size()) {
    size_t end = full.find(L'\\', i);
    if (end == std::wstring::npos) end = full.size();
    const std::wstring element = full.substr(0, end);
    const DWORD a = GetFileAttributesW(element.c_str());
    if (a == INVALID_FILE_ATTRIBUTES) {
      const DWORD e = GetLastError();
      if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND) {
        missing = true;
        return {};
      }
      return fail(winError("data folder " + dir + ": " + narrow(element), e));
    }
    if (a & FILE_ATTRIBUTE_REPARSE_POINT) return fail(refuseLink(dir, element));
    if (!(a & FILE_ATTRIBUTE_DIRECTORY)) {
      return fail(winError("data folder " + dir + ": " + narrow(element), ERROR_DIRECTORY));
    }
    i = end + 1;
  }
  return {};
}

// Opens the folder itself, never what a reparse point there leads to.
HANDLE openNoFollow(const std::wstring& path, DWORD access) {
  return CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                     OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

// Removes a junction or symbolic link itself; what it leads to stays.
Result<void> removeLink(const std::wstring& path, bool directory) {
  if (directory ? RemoveDirectoryW(path.c_str()) : DeleteFileW(path.c_str())) return {};
  const DWORD first = GetLastError();
  // Some links report a kind that does not match how they are removed.
  if (directory ? DeleteFileW(path.c_str()) : RemoveDirectoryW(path.c_str())) return {};
  return fail(winError("remove the link " + narrow(path), first));
}

// Gives everything inside `dir` the owner and the private access list, and
// with `discard` then removes it: what someone else left in a folder they
// made (a token, a device id, a proxy address) is not the agent's to use.
// Reparse points are removed, not followed.
Result<void> takeOverContents(const std::string& top, const std::wstring& dir, const TrustedSids& trusted, int depth,
                              bool discard) {
  if (depth > kMaxDepth) return fail(winError("data folder " + top + ": " + narrow(dir), ERROR_CANT_RESOLVE_FILENAME));
  WIN32_FIND_DATAW fd;
  HANDLE find = FindFirstFileExW((dir + L"\\*").c_str(), FindExInfoBasic, &fd, FindExSearchNameMatch, nullptr, 0);
  if (find == INVALID_HANDLE_VALUE) {
    const DWORD e = GetLastError();
    if (e == ERROR_FILE_NOT_FOUND) return {};
    return fail(winError("data folder " + top + ": list " + narrow(dir), e));
  }
  std::vector<WIN32_FIND_DATAW> entries;
  do {
    const std::wstring_view name = fd.cFileName;
    if (name != L"." && name != L"..") entries.push_back(fd);
  } while (FindNextFileW(find, &fd));
  FindClose(find);

  for (const WIN32_FIND_DATAW& e : entries) {
    const std::wstring path = dir + L"\\" + e.cFileName;
    const bool directory = (e.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    if (e.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
      if (auto r = removeLink(path, directory); !r) return fail(Error::wrap("data folder " + top + ": ", r.error()));
      continue;
    }
    UniqueHandle h(openNoFollow(path, READ_CONTROL | WRITE_DAC | WRITE_OWNER | FILE_READ_ATTRIBUTES));
    if (h.get() == INVALID_HANDLE_VALUE) {
      const DWORD err = GetLastError();
      if (err == ERROR_FILE_NOT_FOUND) continue;  // gone meanwhile
      return fail(winError("data folder " + top + ": open " + narrow(path), err));
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(h.get(), &info)) {
      return fail(winError("data folder " + top + ": " + narrow(path), GetLastError()));
    }
    if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {  // swapped in since the listing
      h.reset();
      if (auto r = removeLink(path, (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0); !r) {
        return fail(Error::wrap("data folder " + top + ": ", r.error()));
      }
      continue;
    }
    const bool isDir = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    if (auto r = applyPrivate(h.get(), isDir, trusted, "set the owner and access list of " + narrow(path)); !r) {
      return fail(Error::wrap("data folder " + top + ": ", r.error()));
    }
    if (isDir) {
      if (auto r = takeOverContents(top, path, trusted, depth + 1, discard); !r) return r;
    }
    if (!discard) continue;
    h.reset();
    if (!(isDir ? RemoveDirectoryW(path.c_str()) : DeleteFileW(path.c_str()))) {
      return fail(winError("data folder " + top + ": remove " + narrow(path), GetLastError()));
    }
  }
  return {};
}

Error refuseForeign(const std::string& dir, PSID owner, DWORD code) {
  const std::string who = owner ? accountName(owner) : "an unknown account";
  return Error::os("data folder " + dir + " is owned by " + who +
                       " and its owner and access list cannot be made the agent's (" +
                       systemErrorText(static_cast<int>(code)) +
                       "); remove the folder, or run the installer as an administrator so that it takes the "
                       "folder over",
                   static_cast<int>(code), osErrorKindOf(code));
}

bool sameFile(const BY_HANDLE_FILE_INFORMATION& a, const BY_HANDLE_FILE_INFORMATION& b) {
  return a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh &&
         a.nFileIndexLow == b.nFileIndexLow;
}

// The folder's absolute path, without a trailing separator.
Result<std::wstring> fullPathOf(const std::string& dir) {
  const std::wstring wdir = widen(dir);
  DWORD len = GetFullPathNameW(wdir.c_str(), 0, nullptr, nullptr);
  if (len == 0) return fail(winError("data folder", dir, GetLastError()));
  std::wstring full(len, L'\0');
  len = GetFullPathNameW(wdir.c_str(), len, full.data(), nullptr);
  if (len == 0 || len >= full.size()) return fail(winError("data folder", dir, GetLastError()));
  full.resize(len);
  while (full.size() > 3 && full.back() == L'\\') full.pop_back();
  return full;
}

// Checks the path and makes the folder (and its parents) with the private
// access list where it does not exist yet.
Result<void> makeIfMissing(const std::string& dir, const std::wstring& full) {
  bool missing = false;
  if (auto r = checkPath(dir, full, missing); !r) return r;
  if (!missing) return {};
  const std::string parent = dirName(narrow(full));
  if (auto r = makePrivateDirs(parent); !r) return fail(Error::wrap("data folder " + dir + ": ", r.error()));
  SECURITY_ATTRIBUTES* sa = privateSecurity(true);
  if (!sa) return fail(winError("data folder " + dir + ": mkdir " + dir, GetLastError()));
  if (!CreateDirectoryW(full.c_str(), sa)) {
    const DWORD e = GetLastError();
    // Made by someone else meanwhile: checked and taken over below.
    if (e != ERROR_ALREADY_EXISTS) return fail(winError("data folder " + dir + ": mkdir " + dir, e));
  }
  // The parents made just now, and whatever raced them, are checked again.
  return checkPath(dir, full, missing);
}

// What the handle `h` on the folder is: refused when it is a link or not a
// folder.
Result<BY_HANDLE_FILE_INFORMATION> folderInfo(HANDLE h, const std::string& dir, const std::wstring& full) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info)) return fail(winError("data folder", dir, GetLastError()));
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return fail(refuseLink(dir, full));
  if (!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) return fail(winError("data folder", dir, ERROR_DIRECTORY));
  return info;
}

// The folder as a first look through a handle that only reads found it.
struct FirstLook {
  UniqueHandle handle;  // INVALID_HANDLE_VALUE when the agent may not read its access list
  BY_HANDLE_FILE_INFORMATION info{};
  PSID owner = nullptr;  // null when unknown
  LocalPtr sd;           // holds `owner`
  bool own = false;      // owner and access list are already the agent's
};

// The folder itself, through a handle: what the path names may change after
// the check, the handle does not. A folder that does not let the agent read
// its access list is not the agent's.
Result<FirstLook> lookAt(const std::string& dir, const std::wstring& full, const TrustedSids& trusted) {
  FirstLook look;
  look.handle.reset(openNoFollow(full, READ_CONTROL | FILE_READ_ATTRIBUTES));
  if (look.handle.get() == INVALID_HANDLE_VALUE) {
    const DWORD e = GetLastError();
    if (e != ERROR_ACCESS_DENIED) return fail(winError("data folder", dir, e));
    return look;
  }
  auto info = folderInfo(look.handle.get(), dir, full);
  if (!info) return fail(info.error());
  look.info = *info;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR rawSd = nullptr;
  if (const DWORD e = GetSecurityInfo(look.handle.get(), SE_FILE_OBJECT,
                                      OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &look.owner, nullptr,
                                      &dacl, nullptr, &rawSd)) {
    return fail(winError("data folder " + dir + ": read its owner and access list", e));
  }
  look.sd.reset(rawSd);
  look.own = isOwn(rawSd, look.owner, dacl, trusted);
  return look;
}

// Someone else's, or open to others: take it over. SYSTEM and elevated
// administrators hold the privileges that allow it whatever the access list
// says; the folder is opened again under them.
Result<void> takeOver(const std::string& dir, const std::wstring& full, const TrustedSids& trusted, FirstLook& look) {
  PrivilegeScope privileges{L"SeTakeOwnershipPrivilege", L"SeRestorePrivilege"};
  UniqueHandle w(openNoFollow(full, READ_CONTROL | WRITE_DAC | WRITE_OWNER | FILE_READ_ATTRIBUTES));
  if (w.get() == INVALID_HANDLE_VALUE) return fail(refuseForeign(dir, look.owner, GetLastError()));
  auto again = folderInfo(w.get(), dir, full);
  if (!again) return fail(again.error());
  if (look.handle.get() != INVALID_HANDLE_VALUE && !sameFile(look.info, *again)) {
    return fail(Error::make("data folder " + dir + " was replaced while it was checked; refusing to use it"));
  }
  if (!look.owner) {
    PSECURITY_DESCRIPTOR rawSd = nullptr;
    if (GetSecurityInfo(w.get(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &look.owner, nullptr, nullptr, nullptr,
                        &rawSd) == ERROR_SUCCESS) {
      look.sd.reset(rawSd);
    }
  }
  if (auto r = applyPrivate(w.get(), true, trusted, "data folder " + dir); !r) {
    return fail(refuseForeign(dir, look.owner, winCode(r.error())));
  }
  // A folder that only needs its access list made over (an older install's)
  // keeps its files; one that someone else owned is emptied.
  const bool foreign = !look.owner || !containsSid(trusted.owners, look.owner);
  if (foreign) {
    logWarn("data folder was made by another account: its contents are removed",
            {attr("path", dir), attr("owner", look.owner ? accountName(look.owner) : std::string("unknown"))});
  }
  return takeOverContents(dir, full, trusted, 0, foreign);
}

}  // namespace

std::string dataDir() {
  std::wstring base;
  PWSTR known = nullptr;
  if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_ProgramData, 0, nullptr, &known)) && known) base = known;
  CoTaskMemFree(known);
  if (base.empty()) {
    wchar_t buf[MAX_PATH];
    const DWORD n = GetEnvironmentVariableW(L"ProgramData", buf, MAX_PATH);
    if (n > 0 && n < MAX_PATH) base.assign(buf, n);
  }
  if (base.empty()) base = L"C:\\ProgramData";
  if (base.back() != L'\\') base.push_back(L'\\');
  return narrow(base) + "Tavrin";
}

Result<void> secureDataDir(const std::string& dir) {
  auto full = fullPathOf(dir);
  if (!full) return fail(full.error());
  if (auto r = makeIfMissing(dir, *full); !r) return r;
  auto trusted = trustedSids();
  if (!trusted) return fail(Error::wrap("data folder " + dir + ": ", trusted.error()));
  auto look = lookAt(dir, *full, *trusted);
  if (!look) return fail(look.error());
  if (look->own) return {};
  return takeOver(dir, *full, *trusted, *look);
}

}  // namespace tavrin::platform::win
