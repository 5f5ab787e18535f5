// Files on Windows: path forms, the private access list, exclusive creation,
// the error forms, replacing renames and the service log.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/windows/stop_control.h"
#include "platform/windows/win_util.h"
#include "platform/windows/win_test_support.h"
#include "row_names.h"
#include "test_support.h"

using namespace tavrin;
using testing_support::aclOf;
using testing_support::expectPrivate;
namespace fs = std::filesystem;

namespace {

using WindowsFilesTest = testing_support::ScratchDirTest;

}  // namespace

namespace {

using testing_support::rowsNamedBy;

struct DirCase {
  const char* path;
  const char* dir;
};

const DirCase kDirs[] = {
    {"C:\\ProgramData\\Tavrin\\install.id", "C:\\ProgramData\\Tavrin"},
    {"C:/ProgramData/Tavrin/frpc.toml", "C:\\ProgramData\\Tavrin"},
    {"C:\\a/b\\\\c\\f", "C:\\a\\b\\c"},
    {"C:\\f", "C:\\"},
    {"C:\\", "C:\\"},
    {"C:f", "C:."},
    {"\\\\server\\share\\dir\\f", "\\\\server\\share\\dir"},
    {"\\\\server\\share\\f", "\\\\server\\share\\"},
    {"\\\\server\\share", "\\\\server\\share"},
    {"a\\.\\b\\..\\c\\f", "a\\c"},
    {"..\\f", ".."},
    {"f", "."},
    {"", "."},
    {"\\tmp\\x\\f", "\\tmp\\x"},
};

class WindowsDirName : public ::testing::TestWithParam<DirCase> {};

TEST_P(WindowsDirName, DirNameAndJoinTakeBothSlashesAndVolumes) {
  const DirCase& c = GetParam();
  EXPECT_EQ(platform::dirName(c.path), c.dir) << c.path;
}

INSTANTIATE_TEST_SUITE_P(Rows, WindowsDirName, ::testing::ValuesIn(kDirs),
                         rowsNamedBy([](const DirCase& c) { return c.path; }));

struct JoinCase {
  const char* dir;
  const char* name;
  const char* joined;
};

const JoinCase kJoins[] = {
    {".", "diagnostic.json", "diagnostic.json"},
    {"", "diagnostic.json", "diagnostic.json"},
    {"C:\\ProgramData\\Tavrin", "status.json", "C:\\ProgramData\\Tavrin\\status.json"},
    {"C:/ProgramData/Tavrin/", ".frpc-1.toml", "C:\\ProgramData\\Tavrin\\.frpc-1.toml"},
    {"C:\\", "x", "C:\\x"},
    {"/", "x", "\\x"},
    {"\\", "x", "\\x"},
    {"\\\\server\\share", "x", "\\\\server\\share\\x"},
    {"a", "..\\b", "b"},
};

class WindowsJoinPath : public ::testing::TestWithParam<JoinCase> {};

TEST_P(WindowsJoinPath, DirNameAndJoinTakeBothSlashesAndVolumes) {
  const JoinCase& c = GetParam();
  EXPECT_EQ(platform::joinPath(c.dir, c.name), c.joined) << c.dir << " + " << c.name;
}

INSTANTIATE_TEST_SUITE_P(Rows, WindowsJoinPath, ::testing::ValuesIn(kJoins),
                         rowsNamedBy([](const JoinCase& c) { return c.joined; }));

}  // namespace

TEST_F(WindowsFilesTest, PrivateFileAndDirectoriesCarryOnlyTheirOwnAccessList) {
  const std::string dir = path("a\\b\\c");
  ASSERT_TRUE(platform::makePrivateDirs(dir).has_value());
  for (const char* d : {"a", "a\\b", "a\\b\\c"}) expectPrivate(path(d), true);
  auto f = platform::createPrivateFile(path("a\\b\\c\\f"));
  ASSERT_TRUE(f.has_value()) << f.error().message();
  expectPrivate(path("a\\b\\c\\f"), false);
  if (testing_support::onWine()) {
    put(path("plain"), "x");
    EXPECT_TRUE(testing_support::othersCanRead(path("plain")));
  }

  // Exclusive: the taken name is refused as such, and the existing file kept.
  ASSERT_TRUE(platform::writeAll(*f, "f", "kept").has_value());
  ASSERT_TRUE(platform::closeFile(*f, "f").has_value());
  auto again = platform::createPrivateFile(path("a\\b\\c\\f"));
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().alreadyExists());
  EXPECT_EQ(again.error().message(),
            "open " + path("a\\b\\c\\f") + ": " + platform::systemErrorText(ERROR_FILE_EXISTS));
  EXPECT_EQ(slurp(path("a\\b\\c\\f")), "kept");

  // A file where a directory is wanted.
  auto notDir = platform::makePrivateDirs(path("a\\b\\c\\f\\g"));
  ASSERT_FALSE(notDir.has_value());
  EXPECT_FALSE(notDir.error().notExist());
}

TEST_F(WindowsFilesTest, ErrorsNameOperationPathAndKind) {
  auto missing = platform::readFileStaged(path("missing"), SIZE_MAX);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().error.message(), "open " + path("missing") + ": " + platform::systemErrorText(ERROR_FILE_NOT_FOUND));
  EXPECT_TRUE(missing.error().error.notExist());
  EXPECT_EQ(missing.error().error.osErrno(), static_cast<int>(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(missing.error().stage, platform::ReadStage::open);

  auto missingDir = platform::readFileStaged(path("nodir\\f"), SIZE_MAX);
  ASSERT_FALSE(missingDir.has_value());
  EXPECT_TRUE(missingDir.error().error.notExist());

  // A directory opens and fails at the read, as elsewhere.
  auto directory = platform::readFileStaged(dir_.string(), SIZE_MAX);
  ASSERT_FALSE(directory.has_value());
  EXPECT_TRUE(directory.error().error.message().starts_with("read " + dir_.string() + ": "));
  EXPECT_FALSE(directory.error().error.notExist());
  EXPECT_EQ(directory.error().stage, platform::ReadStage::read);

  auto gone = platform::removeFile(path("missing"));
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(gone.error().notExist());
  EXPECT_TRUE(gone.error().message().starts_with("remove " + path("missing") + ": "));

  auto rename = platform::renameReplace(path("missing"), path("other"));
  ASSERT_FALSE(rename.has_value());
  EXPECT_TRUE(rename.error().notExist());
  EXPECT_TRUE(rename.error().message().starts_with("rename " + path("missing") + " " + path("other") + ": "));
}

TEST_F(WindowsFilesTest, ReadLimitRenameAndRemove) {
  put(path("data"), std::string(40000, 'd') + "tail");
  auto limited = platform::readFile(path("data"), 40001);
  ASSERT_TRUE(limited.has_value());
  EXPECT_EQ(*limited, std::string(40000, 'd') + "t");

  put(path("new"), "new");
  ASSERT_TRUE(platform::renameReplace(path("new"), path("data")).has_value());
  EXPECT_EQ(slurp(path("data")), "new");
  EXPECT_FALSE(platform::pathExists(path("new")));

  fs::create_directory(dir_ / "empty");
  ASSERT_TRUE(platform::removeFile(path("empty")).has_value());
  ASSERT_TRUE(platform::removeFile(path("data")).has_value());
  EXPECT_FALSE(platform::pathExists(path("empty")));
  EXPECT_FALSE(platform::pathExists(path("data")));
  EXPECT_TRUE(platform::pathExists(dir_.string()));

  fs::create_directories(dir_ / "full" / "x");
  auto full = platform::removeFile(path("full"));
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error().osErrno(), static_cast<int>(ERROR_DIR_NOT_EMPTY));
}

namespace {

// A reader's handle, opened with the given sharing, closed at the end.
struct HeldOpen {
  HANDLE h = INVALID_HANDLE_VALUE;
  HeldOpen(const std::string& path, DWORD share) {
    h = CreateFileW(platform::win::widen(path).c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING,
                    FILE_ATTRIBUTE_NORMAL, nullptr);
  }
  ~HeldOpen() { release(); }
  HeldOpen(const HeldOpen&) = delete;
  HeldOpen& operator=(const HeldOpen&) = delete;
  void release() {
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    h = INVALID_HANDLE_VALUE;
  }
  // What the handle reads from the start of its file.
  std::string readAll() const {
    SetFilePointer(h, 0, nullptr, FILE_BEGIN);
    std::string out;
    char buf[4096];
    DWORD got = 0;
    while (ReadFile(h, buf, sizeof buf, &got, nullptr) && got > 0) out.append(buf, got);
    return out;
  }
};

}  // namespace

namespace {

// Windows 10 1607+ on NTFS replaces a target whose readers share delete
// access (the POSIX rename), and the readers keep the old file; a reader
// without delete sharing blocks any replacement. Wine 8 knows no POSIX
// rename (ERROR_INVALID_PARAMETER) and refuses to replace any open file:
// MoveFileEx's own error comes back there, the fallback's never does.
struct ShareCase {
  DWORD share;
  bool replacedOnWindows;
};

const ShareCase kShares[] = {
    {FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, true},
    {FILE_SHARE_READ | FILE_SHARE_WRITE, false},
    {FILE_SHARE_READ, false},
};

class WindowsReplaceTest : public WindowsFilesTest, public ::testing::WithParamInterface<ShareCase> {};

TEST_P(WindowsReplaceTest, ReplacingATargetThatAReaderHoldsOpen) {
  const ShareCase& c = GetParam();
  const std::string target = path("status.json"), fresh = path("status.json.new");
  put(target, "old");
  put(fresh, "new");
  HeldOpen reader(target, c.share);
  ASSERT_NE(reader.h, INVALID_HANDLE_VALUE) << c.share;
  auto r = platform::renameReplace(fresh, target);
  if (!testing_support::onWine() && c.replacedOnWindows) {
    ASSERT_TRUE(r.has_value()) << c.share << ": " << r.error().message();
    EXPECT_EQ(slurp(target), "new") << c.share;
    EXPECT_FALSE(platform::pathExists(fresh)) << c.share;
  } else {
    ASSERT_FALSE(r.has_value()) << c.share;
    if (testing_support::onWine()) {
      EXPECT_EQ(r.error().message(),
                "rename " + fresh + " " + target + ": " + platform::systemErrorText(ERROR_ACCESS_DENIED));
    } else {
      EXPECT_TRUE(r.error().osErrno() == static_cast<int>(ERROR_ACCESS_DENIED) ||
                  r.error().osErrno() == static_cast<int>(ERROR_SHARING_VIOLATION))
          << r.error().message();
    }
    EXPECT_EQ(slurp(target), "old") << c.share;
    EXPECT_EQ(slurp(fresh), "new") << c.share;
  }
  // The reader still has the file it opened.
  EXPECT_EQ(reader.readAll(), "old") << c.share;
  reader.release();
  // Once it lets go, the replacement goes through.
  if (platform::pathExists(fresh)) {
    auto again = platform::renameReplace(fresh, target);
    ASSERT_TRUE(again.has_value()) << again.error().message();
  }
  EXPECT_EQ(slurp(target), "new") << c.share;
}

INSTANTIATE_TEST_SUITE_P(Rows, WindowsReplaceTest, ::testing::ValuesIn(kShares),
                         rowsNamedBy([](const ShareCase& c) { return "share " + std::to_string(c.share); }));

}  // namespace

// A folder in the target's place is refused as MoveFileEx refuses it.
TEST_F(WindowsFilesTest, ReplacingAFolderIsRefused) {
  const std::string fresh = path("status.json.new");
  fs::create_directory(dir_ / "taken");
  put(fresh, "new");
  auto folder = platform::renameReplace(fresh, path("taken"));
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error().osErrno(), static_cast<int>(ERROR_ACCESS_DENIED));
  EXPECT_EQ(slurp(fresh), "new");
}

namespace {

std::string logLine(int i) { return std::string(39, 'x') + std::to_string(i) + "\n"; }  // 41 bytes

std::string logLines(std::initializer_list<int> is) {
  std::string out;
  for (int i : is) out += logLine(i);
  return out;
}

struct HeldLogCase {
  const char* held;  // "log" or "older"
  DWORD share;
  std::string log, older, readerSees;
};

const std::vector<HeldLogCase> kHeldLogs = {
    // Renamed while the reader follows the file; when ".1" is the reader's
    // (open, so not replaceable), it is rewritten in place.
    {"log", FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, logLines({4, 5}), logLines({2, 3}),
     logLines({2, 3})},
    // Not renamable: copied to ".1" and emptied in place under the reader.
    {"log", FILE_SHARE_READ | FILE_SHARE_WRITE, logLines({4, 5}), logLines({2, 3}), logLines({4, 5})},
    // Not writable at all: nothing is added.
    {"log", FILE_SHARE_READ, "", "older\n", ""},
    // ".1" can be neither replaced nor rewritten: the log stops at twice the cap.
    {"older", FILE_SHARE_READ, logLines({0, 1, 2, 3}), "older\n", "older\n"},
};

class WindowsServiceLogTest : public WindowsFilesTest, public ::testing::WithParamInterface<HeldLogCase> {};

TEST_P(WindowsServiceLogTest, ServiceLogStaysBoundedWhileReadersHoldIt) {
  const HeldLogCase& c = GetParam();
  const std::string log = path("tavrin-agent.log"), older = log + ".1";
  const std::wstring wlog = platform::win::widen(log);
  constexpr uint64_t kCap = 100;
  const std::string what = std::string(c.held) + " shared " + std::to_string(c.share);
  put(log, "");
  put(older, "older\n");
  {
    HeldOpen reader(std::string(c.held) == "log" ? log : older, c.share);
    ASSERT_NE(reader.h, INVALID_HANDLE_VALUE) << what;
    for (int i = 0; i < 6; ++i) platform::win::appendRotatingLog(wlog, logLine(i), kCap);
    EXPECT_EQ(slurp(log), c.log) << what;
    EXPECT_EQ(slurp(older), c.older) << what;
    EXPECT_EQ(reader.readAll(), c.readerSees) << what;
  }
  // Released: rotation works again the usual way.
  for (int i = 6; i < 9; ++i) platform::win::appendRotatingLog(wlog, logLine(i), kCap);
  EXPECT_EQ(slurp(log), logLine(8)) << what;
  EXPECT_EQ(slurp(older), logLines({6, 7})) << what;
  ASSERT_TRUE(platform::removeFile(log).has_value());
  ASSERT_TRUE(platform::removeFile(older).has_value());
}

INSTANTIATE_TEST_SUITE_P(Rows, WindowsServiceLogTest, ::testing::ValuesIn(kHeldLogs),
                         rowsNamedBy([](const HeldLogCase& c) {
                           return std::string(c.held) + " shared " + std::to_string(c.share);
                         }));

}  // namespace
