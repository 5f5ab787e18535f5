// Security on Windows: SIDs, access lists and ownership. The process
// token's SIDs are read once; the private security descriptor the agent
// creates its files and folders with is built once.
#pragma once

#include "platform/windows/os_error.h"  // <windows.h> before the other system headers

#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tavrin::platform::win {

struct LocalFreeDeleter {
  void operator()(void* p) const { LocalFree(p); }
};
// Memory the system allocated with LocalAlloc (a SID, a descriptor).
using LocalPtr = std::unique_ptr<void, LocalFreeDeleter>;

struct HandleCloser {
  void operator()(HANDLE h) const {
    if (h && h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
};
using UniqueHandle = std::unique_ptr<void, HandleCloser>;

// The SID as text (S-1-...), or "?".
std::string sidString(PSID sid);
// "DOMAIN\name (S-1-...)" when the system knows the account, else the SID.
std::string accountName(PSID sid);

// The SIDs of the process token: its user (for a service running as
// LocalSystem that is SYSTEM itself) and the owner it gives what it makes.
// Read on first use and kept. Error: "read the process token: ...".
struct TokenSids {
  std::vector<BYTE> user;   // TOKEN_USER
  std::vector<BYTE> owner;  // TOKEN_OWNER
  PSID userSid() const { return reinterpret_cast<const TOKEN_USER*>(user.data())->User.Sid; }
  PSID ownerSid() const { return reinterpret_cast<const TOKEN_OWNER*>(owner.data())->Owner; }
};
Result<const TokenSids*> tokenSids();

// A security descriptor that grants full control to the current user,
// SYSTEM, the Administrators group and the service's own SID
// (NT SERVICE\TavrinAgent) only, inheriting nothing from the parent
// folder: files that an administrator's console run or the install step
// makes stay usable by the service. For a directory, the entries are inherited by what is
// created inside it. Built once; never freed.
SECURITY_ATTRIBUTES* privateSecurity(bool directory);

// The SID the service manager gives a service (NT SERVICE\<name>):
// "S-1-5-80-" and the SHA-1 of the upper-cased name in UTF-16LE, read as
// five little-endian 32-bit numbers. Empty when the hash is not to be had.
std::string serviceSidText(std::wstring_view serviceName);

// Enables the named privileges that the process token holds, and puts them
// back as they were when it goes. A token without them (a virtual service
// account, a standard user) is left as it is.
class PrivilegeScope {
 public:
  explicit PrivilegeScope(std::initializer_list<const wchar_t*> names);
  ~PrivilegeScope();
  PrivilegeScope(const PrivilegeScope&) = delete;
  PrivilegeScope& operator=(const PrivilegeScope&) = delete;

 private:
  UniqueHandle token_;
  std::vector<TOKEN_PRIVILEGES> restore_;  // what changed, as it was before
};

// The accounts the agent's data folder may be owned by and grant access to.
struct TrustedSids {
  std::vector<LocalPtr> owners;  // may own the folder
  std::vector<LocalPtr> grants;  // may be granted access in it
  PSID newOwner = nullptr;       // the token's owner: the one a takeover sets
  LocalPtr service;              // the service's own SID, which must have full control
};
Result<TrustedSids> trustedSids();
bool containsSid(const std::vector<LocalPtr>& list, PSID sid);

// True when the owner is trusted, the protected access list grants trusted
// accounts only, and the service full control that what is made inside
// inherits. A folder from before the service had an account of its own
// (SYSTEM, Administrators and OWNER RIGHTS only) is made over, so that
// the install step, as SYSTEM, gives the service its files.
bool isOwn(PSECURITY_DESCRIPTOR sd, PSID owner, PACL dacl, const TrustedSids& trusted);

// Sets the token's owner and the protected private access list on an open
// file or folder. Error: "<what>: <system text>".
Result<void> applyPrivate(HANDLE h, bool directory, const TrustedSids& trusted, const std::string& what);

}  // namespace tavrin::platform::win
