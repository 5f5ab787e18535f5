// SIDs, access lists and ownership on Windows: the process token's SIDs,
// the private security descriptor the agent's files and folders are made
// with, the service's own SID, and the test and takeover of a folder's
// owner and access list.
#include "platform/windows/security.h"  // <windows.h> before the other system headers

#include <aclapi.h>
#include <bcrypt.h>
#include <sddl.h>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <vector>

#include "platform/windows/stop_control.h"

namespace tavrin::platform::win {

namespace {

// Well-known SIDs the folder may be owned by or grant access to.
constexpr wchar_t kSystemSid[] = L"S-1-5-18";
constexpr wchar_t kAdministratorsSid[] = L"S-1-5-32-544";
// OWNER RIGHTS: an earlier installer granted it on the folder, next to
// SYSTEM and Administrators.
constexpr wchar_t kOwnerRightsSid[] = L"S-1-3-4";

LocalPtr sidFromString(const std::wstring& text) {
  PSID sid = nullptr;
  if (!ConvertStringSidToSidW(text.c_str(), &sid)) return nullptr;
  return LocalPtr(sid);
}

// One piece of the process token's information (TokenUser, TokenOwner).
Result<std::vector<BYTE>> tokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS cls) {
  DWORD size = 0;
  GetTokenInformation(token, cls, nullptr, 0, &size);
  std::vector<BYTE> buf(size ? size : 1);
  if (!GetTokenInformation(token, cls, buf.data(), size, &size)) {
    return fail(winError("read the process token", GetLastError()));
  }
  return buf;
}

Result<TokenSids> readTokenSids() {
  HANDLE raw = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) {
    return fail(winError("read the process token", GetLastError()));
  }
  UniqueHandle token(raw);
  TokenSids t;
  auto user = tokenInformation(raw, TokenUser);
  if (!user) return fail(user.error());
  auto owner = tokenInformation(raw, TokenOwner);
  if (!owner) return fail(owner.error());
  t.user = std::move(*user);
  t.owner = std::move(*owner);
  return t;
}

struct PrivateSecurity {
  SECURITY_ATTRIBUTES sa{};
  DWORD error = 0;
};

PrivateSecurity buildPrivateSecurity(bool directory) {
  PrivateSecurity p;
  auto token = tokenSids();
  if (!token) {
    p.error = winCode(token.error());
    return p;
  }
  std::wstring user;
  LPWSTR text = nullptr;
  if (!ConvertSidToStringSidW((*token)->userSid(), &text)) {
    p.error = GetLastError();
    return p;
  }
  user = text;
  LocalFree(text);
  // "P": protected, nothing inherited from the parent. Directories pass the
  // same entries on to what is made inside them.
  const std::wstring flags = directory ? L"OICI" : L"";
  std::wstring sddl = L"D:P(A;" + flags + L";FA;;;" + user + L")(A;" + flags + L";FA;;;SY)(A;" + flags +
                      L";FA;;;BA)";
  // The service's own account, unless this is it: what an administrator's
  // console run or the install step (as SYSTEM) makes, the service uses.
  const std::wstring service = widen(serviceSidText(kServiceName));
  if (!service.empty() && service != user) sddl += L"(A;" + flags + L";FA;;;" + service + L")";
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd, nullptr)) {
    p.error = GetLastError();
    return p;
  }
  p.sa.nLength = sizeof p.sa;
  p.sa.lpSecurityDescriptor = sd;
  p.sa.bInheritHandle = FALSE;
  return p;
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

}  // namespace

std::string sidString(PSID sid) {
  LPWSTR s = nullptr;
  if (!sid || !ConvertSidToStringSidW(sid, &s)) return "?";
  std::string out = narrow(s);
  LocalFree(s);
  return out;
}

std::string accountName(PSID sid) {
  wchar_t name[256], domain[256];
  DWORD nameLen = 256, domainLen = 256;
  SID_NAME_USE use;
  const std::string text = sidString(sid);
  if (!LookupAccountSidW(nullptr, sid, name, &nameLen, domain, &domainLen, &use)) return text;
  std::wstring account = domainLen > 0 ? std::wstring(domain) + L"\\" + name : std::wstring(name);
  return narrow(account) + " (" + text + ")";
}

Result<const TokenSids*> tokenSids() {
  // Never destroyed: the owner SID it holds goes into every takeover.
  static const Result<TokenSids>* token = new Result<TokenSids>(readTokenSids());
  if (!*token) return fail(token->error());
  return &**token;
}

SECURITY_ATTRIBUTES* privateSecurity(bool directory) {
  static PrivateSecurity forFile = buildPrivateSecurity(false);
  static PrivateSecurity forDir = buildPrivateSecurity(true);
  PrivateSecurity& p = directory ? forDir : forFile;
  if (!p.sa.lpSecurityDescriptor) {
    SetLastError(p.error ? p.error : ERROR_INVALID_SECURITY_DESCR);
    return nullptr;
  }
  return &p.sa;
}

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

PrivilegeScope::PrivilegeScope(std::initializer_list<const wchar_t*> names) {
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

PrivilegeScope::~PrivilegeScope() {
  for (TOKEN_PRIVILEGES& tp : restore_) AdjustTokenPrivileges(token_.get(), FALSE, &tp, 0, nullptr, nullptr);
}

bool containsSid(const std::vector<LocalPtr>& list, PSID sid) {
  for (const LocalPtr& s : list) {
    if (EqualSid(s.get(), sid)) return true;
  }
  return false;
}

Result<TrustedSids> trustedSids() {
  TrustedSids t;
  auto token = tokenSids();
  if (!token) return fail(token.error());
  t.newOwner = (*token)->ownerSid();
  const std::string service = serviceSidText(kServiceName);
  std::vector<std::wstring> texts = {kSystemSid, kAdministratorsSid, widen(sidString((*token)->userSid())),
                                     widen(sidString(t.newOwner))};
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

Result<void> applyPrivate(HANDLE h, bool directory, const TrustedSids& trusted, const std::string& what) {
  auto dacl = privateDacl(directory);
  const DWORD e = !dacl ? ERROR_INVALID_SECURITY_DESCR
                        : SetSecurityInfo(h, SE_FILE_OBJECT,
                                          OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION |
                                              PROTECTED_DACL_SECURITY_INFORMATION,
                                          trusted.newOwner, nullptr, *dacl, nullptr);
  if (e != ERROR_SUCCESS) return fail(winError(what, e));
  return {};
}

}  // namespace tavrin::platform::win
