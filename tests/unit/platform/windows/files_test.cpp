// Files on Windows: path forms, the private access list, exclusive creation,
// the error forms and the atomic private write as a whole.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/platform.h"
#include "platform/windows/win_util.h"
#include "platform/windows/win_test_support.h"
#include "state/private_file.h"
#include "test_support.h"

using namespace tavrin;
using testing_support::aclOf;
using testing_support::expectPrivate;
namespace fs = std::filesystem;

namespace {

class WindowsFilesTest : public testing_support::ScratchDirTest {
 protected:
  std::string path(const std::string& rel) const { return (dir_ / rel).string(); }
};

}  // namespace

TEST(WindowsPaths, DirNameAndJoinTakeBothSlashesAndVolumes) {
  const struct {
    const char* path;
    const char* dir;
  } dirs[] = {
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
  for (const auto& c : dirs) EXPECT_EQ(platform::dirName(c.path), c.dir) << c.path;

  const struct {
    const char* dir;
    const char* name;
    const char* joined;
  } joins[] = {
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
  for (const auto& c : joins) EXPECT_EQ(platform::joinPath(c.dir, c.name), c.joined) << c.dir << " + " << c.name;
}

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

TEST_F(WindowsFilesTest, AtomicPrivateWriteReplacesAFileWithAPrivateOne) {
  // The target exists with the folder's inherited access list.
  const std::string target = path("var\\status.json");
  fs::create_directories(dir_ / "var");
  put(target, std::string(5000, 'o'));
  const auto before = aclOf(target);
  ASSERT_TRUE(before.ok);
  EXPECT_FALSE(before.isProtected);

  auto r = writePrivate(target, "{\"online\":true}\n");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(slurp(target), "{\"online\":true}\n");
  expectPrivate(target, false);

  // Into a folder that does not exist yet; no temporary file is left.
  const std::string fresh = path("new\\dir\\frpc.relay-a.toml");
  ASSERT_TRUE(writePrivate(fresh, "serverPort = 7000\n").has_value());
  expectPrivate(path("new"), true);
  expectPrivate(path("new\\dir"), true);
  expectPrivate(fresh, false);
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir_ / "new" / "dir")) ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST_F(WindowsFilesTest, ErrorsNameOperationPathAndKind) {
  platform::ReadStage stage = platform::ReadStage::read;
  auto missing = platform::readFile(path("missing"), SIZE_MAX, &stage);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "open " + path("missing") + ": " + platform::systemErrorText(ERROR_FILE_NOT_FOUND));
  EXPECT_TRUE(missing.error().notExist());
  EXPECT_EQ(missing.error().osErrno(), static_cast<int>(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(stage, platform::ReadStage::open);

  auto missingDir = platform::readFile(path("nodir\\f"), SIZE_MAX, &stage);
  ASSERT_FALSE(missingDir.has_value());
  EXPECT_TRUE(missingDir.error().notExist());

  // A directory opens and fails at the read, as elsewhere.
  auto directory = platform::readFile(dir_.string(), SIZE_MAX, &stage);
  ASSERT_FALSE(directory.has_value());
  EXPECT_TRUE(directory.error().message().starts_with("read " + dir_.string() + ": "));
  EXPECT_FALSE(directory.error().notExist());
  EXPECT_EQ(stage, platform::ReadStage::read);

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

TEST_F(WindowsFilesTest, NamesOutsideTheAnsiCodePage) {
  const std::string name = path("B\xC3\xBC" "cher-\xCE\xA9\xCE\xBC\xCE\xAD\xCE\xB3\xCE\xB1-\xE4\xB8\xAD.toml");
  ASSERT_TRUE(writePrivate(name, "x").has_value());
  EXPECT_TRUE(platform::pathExists(name));
  auto back = platform::readFile(name);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, "x");
  // The name on disk is the UTF-16 form of the UTF-8 given.
  EXPECT_TRUE(fs::exists(fs::path(platform::win::widen(name))));
}
