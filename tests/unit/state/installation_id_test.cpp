#include "state/installation_id.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

#include "base/uuid.h"
#include "state/private_file.h"

#include "platform_forms.h"
#include "test_support.h"

using namespace tavrin;
namespace fs = std::filesystem;

namespace {

class InstallationIDTest : public testing_support::ScratchDirTest {
 protected:
  static void expectFreshID(const std::string& id) {
    EXPECT_TRUE(matchesUUIDPattern(id)) << id;
    ASSERT_EQ(id.size(), 36u);
    EXPECT_EQ(id[14], '4') << id;
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
  }
};

}  // namespace

TEST_F(InstallationIDTest, MissingFileIsCreatedWithItsDirectory) {
  const fs::path path = dir_ / "etc" / "tavrin" / "installation.id";
  auto id = loadOrCreateInstallationID(path.string());
  ASSERT_TRUE(id.has_value()) << id.error().message();
  expectFreshID(*id);
  EXPECT_EQ(slurp(path), *id + "\n");
  testing_support::expectPrivatePath(path, false);
  testing_support::expectPrivatePath(path.parent_path(), true);
  testing_support::expectPrivatePath(path.parent_path().parent_path(), true);
}

TEST_F(InstallationIDTest, ValidIDIsReturnedTrimmedAndFileLeftAlone) {
  const fs::path path = dir_ / "installation.id";
  const std::string content = " \t123E4567-E89B-42D3-A456-426614174ABC  \r\n";
  put(path, content);
  const auto past = fs::last_write_time(path) - std::chrono::hours(24);
  fs::last_write_time(path, past);

  auto id = loadOrCreateInstallationID(path.string());
  ASSERT_TRUE(id.has_value()) << id.error().message();
  EXPECT_EQ(*id, "123E4567-E89B-42D3-A456-426614174ABC");
  EXPECT_EQ(slurp(path), content);
  EXPECT_EQ(fs::last_write_time(path), past);
}

TEST_F(InstallationIDTest, InvalidContentIsReplaced) {
  const std::string cases[] = {
      "",
      " \n\t ",
      "00000000-0000-0000-0000-000000000000",
      "{123e4567-e89b-42d3-a456-426614174000}",
      "urn:uuid:123e4567-e89b-42d3-a456-426614174000",
      "123e4567e89b42d3a456426614174000",
      "123e4567-e89b-42d3-a456-426614174000\nsecond line",
      "123e4567-e89b-42d3-c456-426614174000",
      "not an id",
  };
  for (const auto& content : cases) {
    const fs::path path = dir_ / "installation.id";
    put(path, content);
    auto id = loadOrCreateInstallationID(path.string());
    ASSERT_TRUE(id.has_value()) << content << ": " << id.error().message();
    expectFreshID(*id);
    EXPECT_EQ(slurp(path), *id + "\n") << content;
  }
}

TEST_F(InstallationIDTest, SecondStartReturnsTheSameID) {
  const fs::path path = dir_ / "state" / "installation.id";
  auto first = loadOrCreateInstallationID(path.string());
  ASSERT_TRUE(first.has_value()) << first.error().message();
  auto second = loadOrCreateInstallationID(path.string());
  ASSERT_TRUE(second.has_value()) << second.error().message();
  EXPECT_EQ(*first, *second);
  EXPECT_EQ(slurp(path), *first + "\n");
}

TEST_F(InstallationIDTest, UnreadablePathIsAnErrorAndNothingIsCreated) {
  const fs::path path = dir_ / "installation.id";
  fs::create_directory(path);
  auto id = loadOrCreateInstallationID(path.string());
  ASSERT_FALSE(id.has_value());
  EXPECT_EQ(id.error().message(), "read " + path.string() + ": " + TAVRIN_OS_TEXT("Is a directory", ERROR_INVALID_FUNCTION));
  EXPECT_TRUE(fs::is_empty(path));
  for (const auto& e : fs::directory_iterator(dir_)) EXPECT_EQ(e.path(), path);
}

TEST_F(InstallationIDTest, PathThroughAFileIsAReadError) {
  put(dir_ / "etc", "not a directory");
  auto id = loadOrCreateInstallationID((dir_ / "etc" / "installation.id").string());
  ASSERT_FALSE(id.has_value());
#ifdef _WIN32
  // Windows reports a path through a file as a missing path: the id is to
  // be created, and making its folder is what fails.
  EXPECT_EQ(id.error().message(),
            "mkdir " + (dir_ / "etc").string() + ": " + TAVRIN_OS_TEXT("Not a directory", ERROR_DIRECTORY));
#else
  // Reading through a file fails with "not a directory", which is not
  // "does not exist": the error is the read's.
  EXPECT_EQ(id.error().message(), "open " + (dir_ / "etc" / "installation.id").string() + ": Not a directory");
#endif
  EXPECT_EQ(slurp(dir_ / "etc"), "not a directory");
}

TEST_F(InstallationIDTest, WriteFailureIsReturnedAndNoIDStored) {
  const fs::path ro = dir_ / "ro";
  const testing_support::TmpfsMount mount(ro, "ro,size=16k");
  if (!mount.mounted()) GTEST_SKIP() << "cannot mount a read-only tmpfs here";

  const fs::path path = ro / "installation.id";
  auto id = loadOrCreateInstallationID(path.string());
  ASSERT_FALSE(id.has_value());
  EXPECT_TRUE(id.error().message().starts_with("open " + ro.string() + "/.frpc-")) << id.error().message();
  EXPECT_TRUE(id.error().message().ends_with(".toml: Read-only file system")) << id.error().message();
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(InstallationIDTest, OversizedOrEndlessFileIsRefusedNotReplaced) {
  const fs::path path = dir_ / "installation.id";
  put(path, std::string(64 * 1024 + 1, ' '));
  auto id = loadOrCreateInstallationID(path.string());
  ASSERT_FALSE(id.has_value());
  EXPECT_EQ(id.error().message(), "read " + path.string() + ": file is larger than 65536 bytes");
  EXPECT_EQ(fs::file_size(path), 64u * 1024 + 1);  // left as it was
#ifndef _WIN32
  auto endless = loadOrCreateInstallationID("/dev/zero");
  ASSERT_FALSE(endless.has_value());
  EXPECT_EQ(endless.error().message(), "read /dev/zero: file is larger than 65536 bytes");
#endif
}

TEST_F(InstallationIDTest, MissingFileIsCreatedExclusively) {
  const fs::path path = dir_ / "installation.id";
  ASSERT_TRUE(createPrivate(path.string(), "first\n").has_value());
  auto again = createPrivate(path.string(), "second\n");
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().alreadyExists()) << again.error().message();
  EXPECT_EQ(slurp(path), "first\n");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);  // no temporary left
}

TEST_F(InstallationIDTest, LockKeepsASecondAgentOffUntilReleased) {
  const std::string path = (dir_ / "etc" / "installation.id").string();
  auto first = lockInstallation(path);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_TRUE(first->isOpen());
  EXPECT_TRUE(fs::exists(path + ".lock"));

  auto second = lockInstallation(path);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().message(), "another agent is running with installation id file " + path);

  // The id itself stays readable and writable beside the lock.
  auto id = loadOrCreateInstallationID(path);
  ASSERT_TRUE(id.has_value()) << id.error().message();
  EXPECT_EQ(slurp(path), *id + "\n");

  *first = platform::FileHandle();  // released, as when the agent ends
  auto third = lockInstallation(path);
  ASSERT_TRUE(third.has_value()) << third.error().message();
}
