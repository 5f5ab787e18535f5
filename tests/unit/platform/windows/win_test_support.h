// Helpers of the Windows-only platform tests: the access list of a file as
// the system reports it.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <gtest/gtest.h>
#include <aclapi.h>
#include <sddl.h>

#include <ostream>
#include <string>
#include <vector>

#include "platform/windows/stop_control.h"
#include "platform/windows/win_util.h"

namespace tavrin::testing_support {

struct AceInfo {
  std::string sid;  // S-1-...
  DWORD mask = 0;
  BYTE type = 0;
  BYTE flags = 0;
  bool operator==(const AceInfo&) const = default;
};

inline void PrintTo(const AceInfo& a, std::ostream* os) {
  *os << "{" << a.sid << " mask=0x" << std::hex << a.mask << " type=" << int(a.type) << " flags=0x" << int(a.flags)
      << std::dec << "}";
}

struct AclInfo {
  bool ok = false;
  bool isProtected = false;
  std::vector<AceInfo> aces;
};

inline std::string sidText(PSID sid) {
  LPSTR s = nullptr;
  if (!ConvertSidToStringSidA(sid, &s)) return "?";
  std::string out(s);
  LocalFree(s);
  return out;
}

inline AclInfo aclOf(const std::string& path) {
  AclInfo info;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  const std::wstring wpath(path.begin(), path.end());  // the tests' paths are ASCII
  if (GetNamedSecurityInfoW(wpath.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                            nullptr, &sd) != ERROR_SUCCESS) {
    return info;
  }
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  GetSecurityDescriptorControl(sd, &control, &revision);
  info.isProtected = (control & SE_DACL_PROTECTED) != 0;
  for (DWORD i = 0; dacl && i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(dacl, i, &ace)) continue;
    auto* header = static_cast<ACE_HEADER*>(ace);
    AceInfo a;
    a.type = header->AceType;
    a.flags = header->AceFlags;
    if (header->AceType == ACCESS_ALLOWED_ACE_TYPE) {
      auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
      a.mask = allowed->Mask;
      a.sid = sidText(&allowed->SidStart);
    }
    info.aces.push_back(a);
  }
  info.ok = true;
  LocalFree(sd);
  return info;
}

// A SID of the process's token: its user (TokenUser) or the default owner of
// what it creates (TokenOwner); both records start with the SID's address.
inline std::string tokenSid(TOKEN_INFORMATION_CLASS which) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return "?";
  DWORD size = 0;
  GetTokenInformation(token, which, nullptr, 0, &size);
  std::vector<BYTE> buf(size);
  std::string out = "?";
  if (size >= sizeof(PSID) && GetTokenInformation(token, which, buf.data(), size, &size)) {
    out = sidText(*reinterpret_cast<PSID*>(buf.data()));
  }
  CloseHandle(token);
  return out;
}

inline std::string currentUserSid() { return tokenSid(TokenUser); }

// True under Wine, which keeps no security descriptor on a file: it maps an
// access list onto the file's unix mode and reports one back from there.
inline bool onWine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// The access list every private file and directory carries: full control for
// the current user, SYSTEM, the Administrators group and the service's own
// account (unless that is the current user), nothing else, nothing inherited
// from above. Directories pass the entries on.
inline std::vector<AceInfo> privateAces(bool directory) {
  const BYTE flags = directory ? static_cast<BYTE>(OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE) : BYTE{0};
  std::vector<AceInfo> aces = {
      {currentUserSid(), FILE_ALL_ACCESS, ACCESS_ALLOWED_ACE_TYPE, flags},
      {"S-1-5-18", FILE_ALL_ACCESS, ACCESS_ALLOWED_ACE_TYPE, flags},
      {"S-1-5-32-544", FILE_ALL_ACCESS, ACCESS_ALLOWED_ACE_TYPE, flags},
  };
  const std::string service = platform::win::serviceSidText(platform::win::kServiceName);
  if (service != currentUserSid()) aces.push_back({service, FILE_ALL_ACCESS, ACCESS_ALLOWED_ACE_TYPE, flags});
  return aces;
}

// Checks that `path` carries the private access list. Under Wine only what the
// unix mode can hold is left to see: access for the owner (and SYSTEM) and for
// nobody else.
inline void expectPrivate(const std::string& path, bool directory) {
  const AclInfo acl = aclOf(path);
  ASSERT_TRUE(acl.ok) << path;
  if (!onWine()) {
    EXPECT_TRUE(acl.isProtected) << path;
    EXPECT_EQ(acl.aces, privateAces(directory)) << path;
    return;
  }
  const std::string user = currentUserSid();
  bool ownerFull = false;
  for (const AceInfo& a : acl.aces) {
    EXPECT_TRUE(a.sid == user || a.sid == "S-1-5-18" || a.sid == "S-1-5-32-544") << path << ": " << testing::PrintToString(a);
    ownerFull = ownerFull || (a.sid == user && (a.mask & FILE_ALL_ACCESS) == FILE_ALL_ACCESS);
  }
  EXPECT_TRUE(ownerFull) << path << ": " << testing::PrintToString(acl.aces);
}

// Under Wine, a file made without an access list of its own is open to
// everyone for reading: the check above can fail.
inline bool othersCanRead(const std::string& path) {
  for (const AceInfo& a : aclOf(path).aces) {
    if (a.sid == "S-1-1-0" && (a.mask & FILE_GENERIC_READ) == FILE_GENERIC_READ) return true;
  }
  return false;
}

}  // namespace tavrin::testing_support
