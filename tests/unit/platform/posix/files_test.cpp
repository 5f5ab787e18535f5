// POSIX file helpers: a folder's files found through links.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/platform.h"

#include "test_support.h"

using namespace tavrin;

namespace {

using PosixFilesTest = testing_support::ScratchDirTest;

}  // namespace

TEST_F(PosixFilesTest, FilesFollowingLinksTakesLinksToFilesOnly) {
  put(dir_ / "b.pem", "b");
  put(dir_ / "a.pem", "a");
  std::filesystem::create_symlink("a.pem", dir_ / "3f2a9c1d.0");        // a hashed name, as OpenSSL's folders hold
  std::filesystem::create_symlink("missing.pem", dir_ / "00000000.0");  // a dangling link
  std::filesystem::create_directory(dir_ / "sub");
  std::filesystem::create_directory_symlink("sub", dir_ / "subdir-link");
  auto names = platform::listFilesFollowingLinks(dir_.string());
  ASSERT_TRUE(names.has_value());
  EXPECT_EQ(*names, (std::vector<std::string>{"3f2a9c1d.0", "a.pem", "b.pem"}));

  auto missing = platform::listFilesFollowingLinks(path("nothing"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().notExist());
}
