// The atomic private write on Windows: the access list of what it writes,
// and names outside the ANSI code page.
#include "state/private_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/platform.h"
#include "platform/windows/win_test_support.h"
#include "platform/windows/win_util.h"
#include "test_support.h"

using namespace tavrin;
using testing_support::aclOf;
using testing_support::expectPrivate;
namespace fs = std::filesystem;

namespace {

using WindowsPrivateFileTest = testing_support::ScratchDirTest;

}  // namespace

TEST_F(WindowsPrivateFileTest, AtomicPrivateWriteReplacesAFileWithAPrivateOne) {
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

TEST_F(WindowsPrivateFileTest, NamesOutsideTheAnsiCodePage) {
  const std::string name = path("B\xC3\xBC" "cher-\xCE\xA9\xCE\xBC\xCE\xAD\xCE\xB3\xCE\xB1-\xE4\xB8\xAD.toml");
  ASSERT_TRUE(writePrivate(name, "x").has_value());
  EXPECT_TRUE(platform::pathExists(name));
  auto back = platform::readFile(name);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, "x");
  // The name on disk is the UTF-16 form of the UTF-8 given.
  EXPECT_TRUE(fs::exists(fs::path(platform::win::widen(name))));
}
