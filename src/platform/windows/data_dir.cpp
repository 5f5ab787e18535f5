// The agent's data folder on Windows (%ProgramData%\Tavrin by default) and
// the service's own SID. Anyone may create a folder under %ProgramData%, so
// the folder is checked at every service start and made the agent's own:
// no junction or symbolic link on its path, an owner the agent trusts, and
// the protected private access list on it and on everything inside it.
#include "platform/windows/win_util.h"  // <windows.h> before the other system headers

#include <aclapi.h>
#include <bcrypt.h>
#include <sddl.h>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <vector>

#include "base/log.h"
#include "platform/platform.h"
#include "platform/windows/stop_control.h"

namespace tavrin::platform::win {

namespace {

// Well-known SIDs the folder may be owned by or grant access to.
constexpr wchar_t kSystemSid[] = L"S-1-5-18";
constexpr wchar_t kAdministratorsSid[] = L"S-1-5-32-544";
// OWNER RIGHTS: an earlier installer granted it on the folder, next to
// SYSTEM and Administrators.
constexpr wchar_t kOwnerRightsSid[] = L"S-1-3-4";

// How deep the takeover walks into the folder; the agent makes two levels.
constexpr int kMaxDepth = 32;

struct LocalFreeDeleter {
  void operator()(void* p) const { LocalFree(p); }
};
using LocalPtr = std::unique_ptr<void, LocalFreeDeleter>;

struct HandleCloser {
  void operator()(HANDLE h) const {
    if (h && h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
};
using UniqueHandle = std::unique_ptr<void, HandleCloser>;

std::string sidString(PSID sid) {
  LPWSTR s = nullptr;
  if (!sid || !ConvertSidToStringSidW(sid, &s)) return "?";
  std::string out = narrow(s);
  LocalFree(s);
  return out;
}

LocalPtr sidFromString(const std::wstring& text) {
  PSID sid = nullptr;
  if (!ConvertStringSidToSidW(text.c_str(), &sid)) return nullptr;
  return LocalPtr(sid);
}

// "DOMAIN\name (S-1-...)" when the system knows the account, else the SID.
std::string accountName(PSID sid) {
  wchar_t name[256], domain[256];
  DWORD nameLen = 256, domainLen = 256;
  SID_NAME_USE use;
  const std::string text = sidString(sid);
  if (!LookupAccountSidW(nullptr, sid, name, &nameLen, domain, &domainLen, &use)) return text;
  std::wstring account = domainLen > 0 ? std::wstring(domain) + L"\\" + name : std::wstring(name);
  return narrow(account) + " (" + text + ")";
}

// One piece of the process token's information (TokenUser, TokenOwner).
std::vector<BYTE> tokenInformation(TOKEN_INFORMATION_CLASS cls, DWORD& error) {
  HANDLE raw = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) {
    error = GetLastError();
    return {};
  }
  UniqueHandle token(raw);
  DWORD size = 0;
  GetTokenInformation(raw, cls, nullptr, 0, &size);
  std::vector<BYTE> buf(size ? size : 1);
  if (!GetTokenInformation(raw, cls, buf.data(), size, &size)) {
    error = GetLastError();
    return {};
  }
  return buf;
}

// Enables the named privileges that the process token holds, and puts them
// back as they were when it goes. A token without them (a virtual service
// account, a standard user) is left as it is.
class PrivilegeScope {
 public:
  explicit PrivilegeScope(std::initializer_list<const wchar_t*> names) {
    HANDLE raw = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &raw)) return;
    token_.reset(raw);
    for (const wchar_t* name : names) {
      TOKEN_PRIVILEGES tp{};
      tp.PrivilegeCount = 1;
      if (!LookupPrivilegeValueW(nullptr, name, &tp.Privileges[0].Luid)) continue;
      tp.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
      TOKEN_PRIVILEGES before{};
      DWORD beforeSize = sizeof before;
      // ERROR_NOT_ALL_ASSIGNED: the token does not hold it.
      if (AdjustTokenPrivileges(raw, FALSE, &tp, sizeof before, &before, &beforeSize) &&
          GetLastError() == ERROR_SUCCESS && before.PrivilegeCount > 0) {
        restore_.push_back(before);
      }
    }
  }
  ~PrivilegeScope() {
    for (TOKEN_PRIVILEGES& tp : restore_) AdjustTokenPrivileges(token_.get(), FALSE, &tp, 0, nullptr, nullptr);
  }
  PrivilegeScope(const PrivilegeScope&) = delete;
  PrivilegeScope& operator=(const PrivilegeScope&) = delete;

 private:
  UniqueHandle token_;
  std::vector<TOKEN_PRIVILEGES> restore_;  // what changed, as it was before
};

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

struct TrustedSids {
  std::vector<LocalPtr> owners;  // may own the folder
  std::vector<LocalPtr> grants;  // may be granted access in it
  std::vector<BYTE> tokenOwner;  // TOKEN_OWNER: the owner the takeover sets
  LocalPtr service;              // the service's own SID, which must have full control

  PSID newOwner() const { return reinterpret_cast<const TOKEN_OWNER*>(tokenOwner.data())->Owner; }
};

bool containsSid(const std::vector<LocalPtr>& list, PSID sid) {
  for (const LocalPtr& s : list) {
    if (EqualSid(s.get(), sid)) return true;
  }
  return false;
}

Result<TrustedSids> trustedSids() {
  TrustedSids t;
  DWORD error = 0;
  const std::vector<BYTE> user = tokenInformation(TokenUser, error);
  if (user.empty()) return fail(winError("read the process token", error));
  t.tokenOwner = tokenInformation(TokenOwner, error);
  if (t.tokenOwner.empty()) return fail(winError("read the process token", error));
  const std::string service = serviceSidText(kServiceName);
  std::vector<std::wstring> texts = {kSystemSid, kAdministratorsSid,
                                     widen(sidString(reinterpret_cast<const TOKEN_USER*>(user.data())->User.Sid)),
                                     widen(sidString(t.newOwner()))};
  if (!service.empty()) texts.push_back(widen(service));
  for (const std::wstring& s : texts) {
    LocalPtr owner = sidFromString(s), grant = sidFromString(s);
    if (!owner || !grant) return fail(winError("data folder: the SID " + narrow(s), GetLastError()));
    t.owners.push_back(std::move(owner));
    t.grants.push_back(std::move(grant));
  }
  if (LocalPtr ownerRights = sidFromString(kOwnerRightsSid)) t.grants.push_back(std::move(ownerRights));
  if (!service.empty()) t.service = sidFromString(widen(service));
  return t;
}

// True when the owner is trusted, the protected access list grants trusted
// accounts only, and the service full control that what is made inside
// inherits. A folder from before the service had an account of its own
// (SYSTEM, Administrators and OWNER RIGHTS only) is made over, so that
// the install step, as SYSTEM, gives the service its files.
bool isOwn(PSECURITY_DESCRIPTOR sd, PSID owner, PACL dacl, const TrustedSids& trusted) {
  if (!owner || !containsSid(trusted.owners, owner)) return false;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  if (!GetSecurityDescriptorControl(sd, &control, &revision) || !(control & SE_DACL_PROTECTED)) return false;
  if (!dacl) return false;  // no access list at all: everyone may do anything
  bool serviceHasFull = !trusted.service;
  constexpr BYTE kInherited = OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(dacl, i, &ace)) return false;
    const auto* header = static_cast<const ACE_HEADER*>(ace);
    // Anything but a plain grant (a denial too: it may be the service's)
    // is not the agent's making.
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) return false;
    const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(ace);
    PSID sid = const_cast<DWORD*>(&allowed->SidStart);
    if (!containsSid(trusted.grants, sid)) return false;
    if (trusted.service && EqualSid(sid, trusted.service.get()) &&
        (allowed->Mask & FILE_ALL_ACCESS) == FILE_ALL_ACCESS && (header->AceFlags & kInherited) == kInherited &&
        !(header->AceFlags & INHERIT_ONLY_ACE)) {
      serviceHasFull = true;
    }
  }
  return serviceHasFull;
}

// The private access list of a file or folder, from the descriptor the
// agent creates its files with.
Result<PACL> privateDacl(bool directory) {
  SECURITY_ATTRIBUTES* sa = privateSecurity(directory);
  if (!sa) return fail(winError("build the private access list", GetLastError()));
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  if (!GetSecurityDescriptorDacl(sa->lpSecurityDescriptor, &present, &dacl, &defaulted) || !present || !dacl) {
    return fail(winError("build the private access list", ERROR_INVALID_SECURITY_DESCR));
  }
  return dacl;
}

// Owner and protected private access list on an open file or folder.
DWORD applyPrivate(HANDLE h, bool directory, const TrustedSids& trusted) {
  auto dacl = privateDacl(directory);
  if (!dacl) return ERROR_INVALID_SECURITY_DESCR;
  return SetSecurityInfo(h, SE_FILE_OBJECT,
                         OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                         trusted.newOwner(), nullptr, *dacl, nullptr);
}

// Removes a junction or symbolic link itself; what it leads to stays.
DWORD removeLink(const std::wstring& path, bool directory) {
  if (directory ? RemoveDirectoryW(path.c_str()) : DeleteFileW(path.c_str())) return ERROR_SUCCESS;
  const DWORD first = GetLastError();
  // Some links report a kind that does not match how they are removed.
  if (directory ? DeleteFileW(path.c_str()) : RemoveDirectoryW(path.c_str())) return ERROR_SUCCESS;
  return first;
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
      if (const DWORD err = removeLink(path, directory)) {
        return fail(winError("data folder " + top + ": remove the link " + narrow(path), err));
      }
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
      if (const DWORD err = removeLink(path, (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)) {
        return fail(winError("data folder " + top + ": remove the link " + narrow(path), err));
      }
      continue;
    }
    const bool isDir = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    if (const DWORD err = applyPrivate(h.get(), isDir, trusted)) {
      return fail(winError("data folder " + top + ": set the owner and access list of " + narrow(path), err));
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

}  // namespace

std::string serviceSidText(std::wstring_view serviceName) {
  if (serviceName.empty()) return {};
  // The service manager hashes the name as the system upper-cases it.
  std::wstring upper(serviceName.size() * 2 + 2, L'\0');
  const int n = LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, serviceName.data(),
                              static_cast<int>(serviceName.size()), upper.data(), static_cast<int>(upper.size()),
                              nullptr, nullptr, 0);
  if (n <= 0) return {};
  upper.resize(static_cast<size_t>(n));
  // UTF-16LE bytes: wchar_t is little-endian UTF-16 on Windows.
  std::vector<BYTE> bytes(upper.size() * 2);
  for (size_t i = 0; i < upper.size(); ++i) {
    bytes[2 * i] = static_cast<BYTE>(upper[i] & 0xFF);
    bytes[2 * i + 1] = static_cast<BYTE>(upper[i] >> 8);
  }

  BCRYPT_ALG_HANDLE alg = nullptr;
  if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&alg, BCRYPT_SHA1_ALGORITHM, nullptr, 0))) return {};
  BYTE digest[20] = {};
  BCRYPT_HASH_HANDLE hash = nullptr;
  bool ok = BCRYPT_SUCCESS(BCryptCreateHash(alg, &hash, nullptr, 0, nullptr, 0, 0));
  ok = ok && BCRYPT_SUCCESS(BCryptHashData(hash, bytes.data(), static_cast<ULONG>(bytes.size()), 0));
  ok = ok && BCRYPT_SUCCESS(BCryptFinishHash(hash, digest, sizeof digest, 0));
  if (hash) BCryptDestroyHash(hash);
  BCryptCloseAlgorithmProvider(alg, 0);
  if (!ok) return {};

  std::string sid = "S-1-5-80";
  for (int i = 0; i < 5; ++i) {
    const uint32_t sub = static_cast<uint32_t>(digest[4 * i]) | (static_cast<uint32_t>(digest[4 * i + 1]) << 8) |
                         (static_cast<uint32_t>(digest[4 * i + 2]) << 16) |
                         (static_cast<uint32_t>(digest[4 * i + 3]) << 24);
    sid += "-" + std::to_string(sub);
  }
  return sid;
}

Result<void> secureDataDir(const std::string& dir) {
  const std::wstring wdir = widen(dir);
  DWORD len = GetFullPathNameW(wdir.c_str(), 0, nullptr, nullptr);
  if (len == 0) return fail(winError("data folder", dir, GetLastError()));
  std::wstring full(len, L'\0');
  len = GetFullPathNameW(wdir.c_str(), len, full.data(), nullptr);
  if (len == 0 || len >= full.size()) return fail(winError("data folder", dir, GetLastError()));
  full.resize(len);
  while (full.size() > 3 && full.back() == L'\\') full.pop_back();

  bool missing = false;
  if (auto r = checkPath(dir, full, missing); !r) return r;
  if (missing) {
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
    if (auto r = checkPath(dir, full, missing); !r) return r;
  }

  auto trusted = trustedSids();
  if (!trusted) return fail(Error::wrap("data folder " + dir + ": ", trusted.error()));

  // The folder itself, through a handle: what the path names may change
  // after the check, the handle does not. A folder that does not let the
  // agent read its access list is not the agent's.
  UniqueHandle h(openNoFollow(full, READ_CONTROL | FILE_READ_ATTRIBUTES));
  BY_HANDLE_FILE_INFORMATION info{};
  PSID owner = nullptr;
  LocalPtr sd;
  if (h.get() == INVALID_HANDLE_VALUE) {
    const DWORD e = GetLastError();
    if (e != ERROR_ACCESS_DENIED) return fail(winError("data folder", dir, e));
  } else {
    if (!GetFileInformationByHandle(h.get(), &info)) return fail(winError("data folder", dir, GetLastError()));
    if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return fail(refuseLink(dir, full));
    if (!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) return fail(winError("data folder", dir, ERROR_DIRECTORY));
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR rawSd = nullptr;
    if (const DWORD e = GetSecurityInfo(h.get(), SE_FILE_OBJECT,
                                        OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner, nullptr,
                                        &dacl, nullptr, &rawSd)) {
      return fail(winError("data folder " + dir + ": read its owner and access list", e));
    }
    sd.reset(rawSd);
    if (isOwn(rawSd, owner, dacl, *trusted)) return {};
  }

  // Someone else's, or open to others: take it over. SYSTEM and elevated
  // administrators hold the privileges that allow it whatever the access
  // list says; the folder is opened again under them.
  PrivilegeScope privileges{L"SeTakeOwnershipPrivilege", L"SeRestorePrivilege"};
  UniqueHandle w(openNoFollow(full, READ_CONTROL | WRITE_DAC | WRITE_OWNER | FILE_READ_ATTRIBUTES));
  if (w.get() == INVALID_HANDLE_VALUE) return fail(refuseForeign(dir, owner, GetLastError()));
  BY_HANDLE_FILE_INFORMATION again{};
  if (!GetFileInformationByHandle(w.get(), &again)) return fail(winError("data folder", dir, GetLastError()));
  if (again.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return fail(refuseLink(dir, full));
  if (!(again.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) return fail(winError("data folder", dir, ERROR_DIRECTORY));
  if (h.get() != INVALID_HANDLE_VALUE && !sameFile(info, again)) {
    return fail(Error::make("data folder " + dir + " was replaced while it was checked; refusing to use it"));
  }
  if (!owner) {
    PSECURITY_DESCRIPTOR rawSd = nullptr;
    if (GetSecurityInfo(w.get(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr,
                        &rawSd) == ERROR_SUCCESS) {
      sd.reset(rawSd);
    }
  }
  if (const DWORD e = applyPrivate(w.get(), true, *trusted)) return fail(refuseForeign(dir, owner, e));
  // A folder that only needs its access list made over (an older install's)
  // keeps its files; one that someone else owned is emptied.
  const bool foreign = !owner || !containsSid(trusted->owners, owner);
  if (foreign) {
    logWarn("data folder was made by another account: its contents are removed",
            {attr("path", dir), attr("owner", owner ? accountName(owner) : std::string("unknown"))});
  }
  return takeOverContents(dir, full, *trusted, 0, foreign);
}

}  // namespace tavrin::platform::win
