#include "state/private_file.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "platform/platform.h"

#include "platform_forms.h"
#include "test_support.h"

using namespace tavrin;
using testing_support::expectPrivatePath;
namespace fs = std::filesystem;

namespace {

class PrivateFileTest : public testing_support::ScratchDirTest {
 protected:
  // Temporary files of writePrivate in `d`.
  static std::vector<std::string> tempFiles(const fs::path& d) {
    static const std::regex tempName(R"(\.frpc-[0-9]{1,10}\.toml)");
    std::vector<std::string> found;
    for (const auto& e : fs::directory_iterator(d)) {
      const std::string name = e.path().filename().string();
      if (std::regex_match(name, tempName)) found.push_back(name);
    }
    return found;
  }

};

}  // namespace

TEST_F(PrivateFileTest, CreatesDirectoryChainAndPrivateFile) {
  const fs::path target = dir_ / "a" / "b" / "c" / "device.id";
  auto r = writePrivate(target.string(), "0b3f9a2e-7c55-4d1a-9e8b-3f1c2d4e5a6b\n");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(slurp(target), "0b3f9a2e-7c55-4d1a-9e8b-3f1c2d4e5a6b\n");
  expectPrivatePath(target, false);
  for (const fs::path& d : {dir_ / "a", dir_ / "a" / "b", dir_ / "a" / "b" / "c"}) {
    EXPECT_TRUE(fs::is_directory(d)) << d;
    expectPrivatePath(d, true);
  }
  EXPECT_TRUE(tempFiles(target.parent_path()).empty());
}

TEST_F(PrivateFileTest, ExistingDirectoryKeepsItsMode) {
  const fs::path sub = dir_ / "shared";
  fs::create_directory(sub);
#ifdef _WIN32
  // The folder keeps the access list it inherited from above.
  const auto before = testing_support::aclOf(sub.string());
  ASSERT_TRUE(before.ok);
  EXPECT_FALSE(before.isProtected);
  ASSERT_TRUE(writePrivate((sub / "status.json").string(), "{}\n").has_value());
  const auto after = testing_support::aclOf(sub.string());
  EXPECT_FALSE(after.isProtected);
  EXPECT_EQ(after.aces, before.aces);
#else
  const fs::perms shared = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec;
  fs::permissions(sub, shared);
  ASSERT_TRUE(writePrivate((sub / "status.json").string(), "{}\n").has_value());
  EXPECT_EQ(fs::status(sub).permissions() & fs::perms::mask, shared);
#endif
  expectPrivatePath(sub / "status.json", false);
}

TEST_F(PrivateFileTest, ReplacesWholeFileAndDropsOldMode) {
  const fs::path target = dir_ / "relay-a.toml";
  put(target, std::string(10000, 'o'));
  fs::permissions(target, fs::perms::all);  // on Windows: the inherited access list, not read-only
  ASSERT_TRUE(writePrivate(target.string(), "short").has_value());
  EXPECT_EQ(slurp(target), "short");
  expectPrivatePath(target, false);

  const std::string binary("\0\xff\n\r\0", 5);
  ASSERT_TRUE(writePrivate(target.string(), binary).has_value());
  EXPECT_EQ(slurp(target), binary);
  ASSERT_TRUE(writePrivate(target.string(), "").has_value());
  EXPECT_EQ(slurp(target), "");
  EXPECT_EQ(fs::file_size(target), 0u);
  EXPECT_TRUE(tempFiles(dir_).empty());
}

TEST_F(PrivateFileTest, TargetThatIsADirectoryFailsAtRename) {
  const fs::path target = dir_ / "occupied";
  fs::create_directory(target);
  put(target / "inside", "keep");
  auto r = writePrivate(target.string(), "content");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message().starts_with("rename " + platform::joinPath(dir_.string(), ".frpc-")))
      << r.error().message();
  EXPECT_TRUE(r.error().message().ends_with(".toml " + target.string() + ": " +
                                            TAVRIN_OS_TEXT("Is a directory", ERROR_ACCESS_DENIED)))
      << r.error().message();
  EXPECT_TRUE(tempFiles(dir_).empty());
  EXPECT_EQ(slurp(target / "inside"), "keep");
}

TEST_F(PrivateFileTest, DirectoryPartThatIsAFileFails) {
  put(dir_ / "file", "x");
  auto r = writePrivate((dir_ / "file" / "sub" / "x.json").string(), "{}");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "mkdir " + (dir_ / "file").string() + ": " + TAVRIN_OS_TEXT("Not a directory", ERROR_DIRECTORY));
  EXPECT_EQ(slurp(dir_ / "file"), "x");
}

TEST_F(PrivateFileTest, PathWithoutDirectoryIsWrittenInCurrentDirectory) {
  const fs::path before = fs::current_path();
  fs::current_path(dir_);
  auto r = writePrivate("plain.json", "{\"a\":1}\n");
  fs::current_path(before);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(slurp(dir_ / "plain.json"), "{\"a\":1}\n");
  expectPrivatePath(dir_ / "plain.json", false);
  EXPECT_TRUE(tempFiles(dir_).empty());
}

TEST_F(PrivateFileTest, LeftoverTemporaryFilesOfOthersStay) {
  put(dir_ / ".frpc-123.toml", "left by a killed process");
  ASSERT_TRUE(writePrivate((dir_ / "x.toml").string(), "new").has_value());
  EXPECT_EQ(tempFiles(dir_), std::vector<std::string>{".frpc-123.toml"});
  EXPECT_EQ(slurp(dir_ / ".frpc-123.toml"), "left by a killed process");
}

TEST_F(PrivateFileTest, FullDiskKeepsOldContentAndRemovesTemporaryFile) {
  const fs::path mnt = dir_ / "small";
  const testing_support::TmpfsMount mount(mnt, "size=64k");
  if (!mount.mounted()) GTEST_SKIP() << "cannot mount a small tmpfs here";

  const fs::path target = mnt / "status.json";
  ASSERT_TRUE(writePrivate(target.string(), "old content\n").has_value());
  auto r = writePrivate(target.string(), std::string(1 << 20, 'n'));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message().starts_with("write " + mnt.string() + "/.frpc-")) << r.error().message();
  EXPECT_TRUE(r.error().message().ends_with(": No space left on device")) << r.error().message();
  EXPECT_EQ(slurp(target), "old content\n");
  EXPECT_TRUE(tempFiles(mnt).empty());
}
