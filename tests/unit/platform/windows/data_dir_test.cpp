// The data folder on Windows: the service's SID, the folder made or taken
// over as the agent's own, and junctions and links on its path refused.
//
// Under Wine a file keeps no security descriptor: an access list set on it
// becomes the unix mode, and the one read back is made from that mode (the
// Wine user and SYSTEM for the owner's bits, Everyone for the others'), never
// protected, always owned by the Wine user. There, what is left to see is
// whether others may write: a folder open to Everyone shows it, and the
// agent's own does not. Wine's CreateSymbolicLinkW does nothing and it has no
// junctions, but it reports a unix symbolic link as a reparse point: the
// tests make one of those there. A handle opened on such a link with
// FILE_FLAG_OPEN_REPARSE_POINT is the folder it leads to, and RemoveDirectoryW
// on it removes that folder when it is empty: removing a link found inside
// the data folder is shown on Windows only.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "platform/windows/stop_control.h"
#include "platform/windows/win_util.h"
#include "platform/windows/win_test_support.h"
#include "row_names.h"
#include "test_support.h"

#include <winioctl.h>

using namespace tavrin;
using testing_support::AceInfo;
using testing_support::aclOf;
using testing_support::onWine;
namespace fs = std::filesystem;

namespace {

constexpr DWORD kWriteRights = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA | FILE_WRITE_ATTRIBUTES | DELETE |
                               WRITE_DAC | WRITE_OWNER | FILE_DELETE_CHILD;

std::wstring wide(const std::string& s) { return platform::win::widen(s); }

// Who, besides the folder's own accounts, may change it: the SIDs of allow
// entries with a write right for Everyone, Users or Authenticated Users.
std::vector<std::string> othersWhoMayWrite(const std::string& path) {
  std::vector<std::string> out;
  for (const AceInfo& a : aclOf(path).aces) {
    if ((a.sid == "S-1-1-0" || a.sid == "S-1-5-32-545" || a.sid == "S-1-5-11") && (a.mask & kWriteRights) != 0) {
      out.push_back(a.sid);
    }
  }
  return out;
}

std::string ownerOf(const std::string& path) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (GetNamedSecurityInfoW(wide(path).c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                            nullptr, &sd) != ERROR_SUCCESS) {
    return "?";
  }
  std::string out = testing_support::sidText(owner);
  LocalFree(sd);
  return out;
}

std::string tokenOwnerSid() { return testing_support::tokenSid(TokenOwner); }

// Full control for Everyone, not protected: a folder or file someone else
// opened to all.
void openToEveryone(const std::string& path) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:(A;OICI;FA;;;WD)", SDDL_REVISION_1, &sd,
                                                                   nullptr));
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted);
  const DWORD e = SetNamedSecurityInfoW(const_cast<wchar_t*>(wide(path).c_str()), SE_FILE_OBJECT,
                                        DACL_SECURITY_INFORMATION | UNPROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                                        nullptr, dacl, nullptr);
  LocalFree(sd);
  ASSERT_EQ(e, static_cast<DWORD>(ERROR_SUCCESS)) << path;
  // The start of every takeover case: the foreign access list shows.
  ASSERT_EQ(othersWhoMayWrite(path), std::vector<std::string>{"S-1-1-0"}) << path;
}

// Waits until `path` is a reparse point (`present`) or gone.
bool waitFor(const std::wstring& path, bool present) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (std::chrono::steady_clock::now() < deadline) {
    const DWORD a = GetFileAttributesW(path.c_str());
    const bool link = a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_REPARSE_POINT);
    if (present ? link : a == INVALID_FILE_ATTRIBUTES) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Under Wine: runs /bin/<program> on the unix names of the paths in `args`
// (options pass as they are). A unix program's process handle does not follow it:
// callers wait for its effect.
void runUnix(const wchar_t* program, const std::vector<std::string>& args) {
  using UnixName = char*(CDECL*)(LPCWSTR);
  auto unixName = reinterpret_cast<UnixName>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  ASSERT_NE(unixName, nullptr);
  const std::wstring exe = std::wstring(L"Z:\\bin\\") + program;
  std::wstring cmd = exe;
  for (const std::string& a : args) {
    if (a.starts_with("-")) {
      cmd += L" " + wide(a);
      continue;
    }
    char* u = unixName(wide(a).c_str());
    ASSERT_NE(u, nullptr) << a;
    cmd += L" \"" + wide(u) + L"\"";
    HeapFree(GetProcessHeap(), 0, u);
  }
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  ASSERT_TRUE(CreateProcessW(exe.c_str(), cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
}

// A junction from `link` to the folder `target`: what Windows gives any
// user. Wine has none; there it is a unix symbolic link, made by ln.
void makeDirLink(const std::string& link, const std::string& target) {
  const std::wstring wlink = wide(link), wtarget = wide(target);
  ASSERT_TRUE(CreateDirectoryW(wlink.c_str(), nullptr)) << link;
  HANDLE h = CreateFileW(wlink.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << link;
  const std::wstring substitute = L"\\??\\" + wtarget;
  const size_t subBytes = substitute.size() * 2, printBytes = wtarget.size() * 2;
  std::vector<BYTE> buf(16 + subBytes + 2 + printBytes + 2, 0);
  auto put16 = [&buf](size_t at, size_t v) {
    buf[at] = static_cast<BYTE>(v & 0xFF);
    buf[at + 1] = static_cast<BYTE>(v >> 8);
  };
  const DWORD tag = IO_REPARSE_TAG_MOUNT_POINT;
  memcpy(buf.data(), &tag, 4);
  put16(4, buf.size() - 8);
  put16(8, 0);
  put16(10, subBytes);
  put16(12, subBytes + 2);
  put16(14, printBytes);
  memcpy(buf.data() + 16, substitute.data(), subBytes);
  memcpy(buf.data() + 16 + subBytes + 2, wtarget.data(), printBytes);
  DWORD returned = 0;
  const BOOL ok = DeviceIoControl(h, FSCTL_SET_REPARSE_POINT, buf.data(), static_cast<DWORD>(buf.size()), nullptr, 0,
                                  &returned, nullptr);
  const DWORD err = GetLastError();
  CloseHandle(h);
  if (ok) {
    ASSERT_TRUE(waitFor(wlink, true)) << link;
    return;
  }
  ASSERT_TRUE(onWine()) << "FSCTL_SET_REPARSE_POINT " << link << ": " << err;
  ASSERT_TRUE(RemoveDirectoryW(wlink.c_str())) << link;
  runUnix(L"ln", {"-s", target, link});
  ASSERT_TRUE(waitFor(wlink, true)) << link;
}

// Removes a link made by makeDirLink. Wine's RemoveDirectoryW follows a unix
// link and removes an empty folder it leads to: there, rm does it.
void removeDirLink(const std::string& link) {
  const std::wstring wlink = wide(link);
  if (!onWine()) {
    EXPECT_TRUE(RemoveDirectoryW(wlink.c_str())) << link;
    return;
  }
  runUnix(L"rm", {"-f", link});
  EXPECT_TRUE(waitFor(wlink, false)) << link;
}

class DataDirTest : public testing_support::ScratchDirTest {
 protected:

  // The access list the agent's files carry: the current user, SYSTEM,
  // Administrators and the service.
  // The agent's own: on Windows its exact owner and protected access list;
  // under Wine, that nobody else may write.
  static void expectOwn(const std::string& p, bool directory) {
    const auto acl = aclOf(p);
    ASSERT_TRUE(acl.ok) << p;
    EXPECT_EQ(othersWhoMayWrite(p), std::vector<std::string>{}) << p;
    if (onWine()) return;
    EXPECT_TRUE(acl.isProtected) << p;
    EXPECT_EQ(acl.aces, testing_support::privateAces(directory)) << p;
    EXPECT_EQ(ownerOf(p), tokenOwnerSid()) << p;
  }
};

}  // namespace

namespace {

struct SidCase {
  const wchar_t* name;
  const char* sid;
};

// As `sc showsid <name>` prints them.
const SidCase kServiceSids[] = {
    {L"TrustedInstaller", "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464"},
    {L"trustedinstaller", "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464"},
    {L"MSSQLSERVER", "S-1-5-80-3880718306-3832830129-1677859214-2598158968-1052248003"},
    {L"W32Time", "S-1-5-80-4267341169-2882910712-659946508-2704364837-2204554466"},
    {L"", ""},
};

class ServiceSid : public ::testing::TestWithParam<SidCase> {};

TEST_P(ServiceSid, IsTheHashOfTheUpperCasedName) {
  const SidCase& c = GetParam();
  EXPECT_EQ(platform::win::serviceSidText(c.name), c.sid) << platform::win::narrow(c.name);
}

// Each row by its name and its place: two rows differ only in letter case.
INSTANTIATE_TEST_SUITE_P(Rows, ServiceSid, ::testing::ValuesIn(kServiceSids),
                         testing_support::rowsNamedBy([](const SidCase& c) { return platform::win::narrow(c.name); }));

}  // namespace

TEST_F(DataDirTest, MissingFolderIsMadeWithTheAgentsAccessList) {
  const std::string data = path("ProgramData\\Tavrin");
  auto r = platform::win::secureDataDir(data);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  ASSERT_TRUE(fs::is_directory(data));
  expectOwn(path("ProgramData"), true);
  expectOwn(data, true);
  // Files the agent makes in it carry the same list, service included.
  auto f = platform::createPrivateFile(data + "\\install.id");
  ASSERT_TRUE(f.has_value()) << f.error().message();
  ASSERT_TRUE(platform::closeFile(*f, data + "\\install.id").has_value());
  expectOwn(data + "\\install.id", false);
  // A second start finds it the agent's own and keeps it so.
  r = platform::win::secureDataDir(data);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  expectOwn(data, true);
  expectOwn(data + "\\install.id", false);
}

TEST_F(DataDirTest, ForeignFolderIsTakenOverWithWhatIsInside) {
  const std::string data = path("Tavrin");
  const std::string victim = path("elsewhere");
  fs::create_directories(data + "\\frpc");
  fs::create_directories(victim);
  put(data + "\\install.id", "id");
  put(data + "\\frpc\\frpc.toml", "x");
  put(victim + "\\keep.txt", "keep");
  for (const std::string& p : {data, data + "\\frpc", data + "\\install.id", data + "\\frpc\\frpc.toml", victim}) {
    openToEveryone(p);
  }
  // A link inside leads out of the folder: it goes, what it leads to stays.
  // Not under Wine, whose RemoveDirectoryW follows a link (see above).
  if (!onWine()) makeDirLink(data + "\\out", victim);

  auto r = platform::win::secureDataDir(data);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  expectOwn(data, true);
  expectOwn(data + "\\frpc", true);
  expectOwn(data + "\\install.id", false);
  expectOwn(data + "\\frpc\\frpc.toml", false);
  EXPECT_EQ(slurp(data + "\\frpc\\frpc.toml"), "x");
  EXPECT_EQ(GetFileAttributesW(wide(data + "\\out").c_str()), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(slurp(victim + "\\keep.txt"), "keep");
  EXPECT_EQ(othersWhoMayWrite(victim), std::vector<std::string>{"S-1-1-0"});
}

namespace {

struct LinkCase {
  const char* data;  // the data folder, under the scratch folder
  const char* link;  // the junction on its path
  const char* refused;
};

const LinkCase kLinksOnThePath[] = {
    {"a\\Tavrin", "a\\Tavrin", "a\\Tavrin"},
    {"b\\link\\Tavrin", "b\\link", "b\\link"},
    {"c\\link\\deeper\\Tavrin", "c\\link", "c\\link"},
};

class DataDirLinkTest : public DataDirTest, public ::testing::WithParamInterface<LinkCase> {};

TEST_P(DataDirLinkTest, LinkOnThePathIsRefusedAndNothingBehindItChanges) {
  const LinkCase& c = GetParam();
  const std::string victim = path(std::string(c.link) + ".target");
  fs::create_directories(victim);
  fs::create_directories(fs::path(path(c.link)).parent_path());
  openToEveryone(victim);
  makeDirLink(path(c.link), victim);

  auto r = platform::win::secureDataDir(path(c.data));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "data folder " + path(c.data) + ": " + path(c.refused) +
                                     " is a junction or symbolic link; refusing to use it");
  // Behind the link: no folder made, the access list as it was.
  EXPECT_TRUE(fs::is_empty(victim)) << victim;
  EXPECT_EQ(othersWhoMayWrite(victim), std::vector<std::string>{"S-1-1-0"});
  removeDirLink(path(c.link));
  EXPECT_TRUE(fs::is_directory(victim)) << victim;
}

INSTANTIATE_TEST_SUITE_P(Rows, DataDirLinkTest, ::testing::ValuesIn(kLinksOnThePath),
                         testing_support::rowsNamedBy([](const LinkCase& c) { return c.data; }));

}  // namespace

TEST_F(DataDirTest, FileWhereTheFolderShouldBeIsRefused) {
  put(path("Tavrin"), "not a folder");
  auto r = platform::win::secureDataDir(path("Tavrin"));
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message().find(path("Tavrin")), std::string::npos) << r.error().message();
  EXPECT_EQ(slurp(path("Tavrin")), "not a folder");
}
