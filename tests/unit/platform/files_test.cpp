// File helpers of the platform layer on every system: path forms, and
// what a read fails with.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "platform/platform.h"

#include "platform_forms.h"
#include "row_names.h"
#include "test_support.h"

using namespace tavrin;
using testing_support::nativeSeparators;
using testing_support::rowsNamedBy;

namespace {

using PlatformFilesTest = testing_support::ScratchDirTest;

}  // namespace

namespace {

// `dir` is written with "/" on every system; the test turns it into the native form before
// comparing, so one table serves both.
struct DirCase {
  std::string path, dir;
};

// The answer is cleaned as well as cut: "a/./b/../c/f" loses its file name, then "." and "b/..",
// which leaves "a/c". With a trailing separator the last piece is empty, so "a/b/" gives "a/b" and
// not "a". The answer is never empty: a path without a folder, even "", gives ".".
const DirCase kDirs[] = {
    {"file", "."},          {"./file", "."},        {"/file", "/"},
    {"/a/b/file", "/a/b"},  {"a/b/file", "a/b"},    {"a//b//file", "a/b"},
    {"a/b/", "a/b"},        {"/", "/"},             {"", "."},
    {"a/./b/../c/f", "a/c"}, {"../f", ".."},        {"/var/lib/tavrin/frpc.toml", "/var/lib/tavrin"},
};

class PathHelpersDirName : public ::testing::TestWithParam<DirCase> {};

TEST_P(PathHelpersDirName, PathHelpers) {
  const DirCase& c = GetParam();
  // Windows takes "/" as a separator too and answers with "\".
  EXPECT_EQ(platform::dirName(c.path), nativeSeparators(c.dir)) << c.path;
}

INSTANTIATE_TEST_SUITE_P(Rows, PathHelpersDirName, ::testing::ValuesIn(kDirs),
                         rowsNamedBy([](const DirCase& c) { return c.path; }));

struct JoinCase {
  std::string dir, name, joined;
};

// A folder of "." or "" leaves the name bare, with no "./" before it. A folder that already ends
// in a separator, such as "/" or "a/", gets no second one.
const JoinCase kJoins[] = {
    {".", "diagnostic.json", "diagnostic.json"},
    {"", "diagnostic.json", "diagnostic.json"},
    {"/var/lib/tavrin", "diagnostic.json", "/var/lib/tavrin/diagnostic.json"},
    {"/", "x", "/x"},
    {"a/", "b", "a/b"},
};

class PathHelpersJoinPath : public ::testing::TestWithParam<JoinCase> {};

TEST_P(PathHelpersJoinPath, PathHelpers) {
  const JoinCase& j = GetParam();
  EXPECT_EQ(platform::joinPath(j.dir, j.name), nativeSeparators(j.joined)) << j.dir << " + " << j.name;
}

INSTANTIATE_TEST_SUITE_P(Rows, PathHelpersJoinPath, ::testing::ValuesIn(kJoins),
                         rowsNamedBy([](const JoinCase& c) { return c.joined; }));

}  // namespace

// A missing file fails at the open stage. A folder must get past that stage and fail at the read,
// with an error that does not count as "not exist", so a caller can tell the two apart. SIZE_MAX
// sets the limit out of the way.
TEST_F(PlatformFilesTest, ReadFileErrorsNameTheStage) {
  auto missing = platform::readFileStaged((dir_ / "missing").string(), SIZE_MAX);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().error.message(), "open " + (dir_ / "missing").string() + ": " +
                                                TAVRIN_OS_TEXT("No such file or directory", ERROR_FILE_NOT_FOUND));
  EXPECT_TRUE(missing.error().error.notExist());
  EXPECT_EQ(missing.error().stage, platform::ReadStage::open);

  auto directory = platform::readFileStaged(dir_.string(), SIZE_MAX);
  ASSERT_FALSE(directory.has_value());
  EXPECT_EQ(directory.error().error.message(),
            "read " + dir_.string() + ": " + TAVRIN_OS_TEXT("Is a directory", ERROR_INVALID_FUNCTION));
  EXPECT_FALSE(directory.error().error.notExist());
  EXPECT_EQ(directory.error().stage, platform::ReadStage::read);

  // The limit of 40001 falls one byte into "tail", so exactly "t" must follow the 40000 d's.
  // Reaching the limit is a success with the content cut short, not an error; without a limit all
  // 40004 bytes come back.
  put(dir_ / "data", std::string(40000, 'd') + "tail");
  auto limited = platform::readFile((dir_ / "data").string(), 40001);
  ASSERT_TRUE(limited.has_value());
  EXPECT_EQ(*limited, std::string(40000, 'd') + "t");
  auto whole = platform::readFile((dir_ / "data").string());
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(whole->size(), 40004u);
}

namespace {

struct RangeCase {
  uint64_t offset;
  size_t length;
  std::string want;
};

// The file holds ten bytes. A piece that runs over the end is cut, so 8+10 gives "89"; one that
// starts at the end (10) or past it (20) is an empty success.
const RangeCase kRanges[] = {{0, 4, "0123"}, {3, 4, "3456"}, {8, 10, "89"}, {10, 4, ""}, {20, 4, ""}};

// The fixture already derives from a googletest test class, so the parameter comes through
// WithParamInterface; TestWithParam would bring in a second Test base.
class PlatformFileRangeTest : public PlatformFilesTest, public ::testing::WithParamInterface<RangeCase> {};

TEST_P(PlatformFileRangeTest, ReadFileRangeTakesThePieceAsked) {
  const RangeCase& c = GetParam();
  put(dir_ / "data", "0123456789");
  auto got = platform::readFileRange(path("data"), c.offset, c.length);
  ASSERT_TRUE(got.has_value()) << c.offset;
  EXPECT_EQ(*got, c.want) << c.offset << "+" << c.length;
}

INSTANTIATE_TEST_SUITE_P(Rows, PlatformFileRangeTest, ::testing::ValuesIn(kRanges),
                         rowsNamedBy([](const RangeCase& c) {
                           // Named by what is asked for, since two rows want the same empty text.
                           return std::to_string(c.offset) + "+" + std::to_string(c.length);
                         }));

}  // namespace

// Unlike an offset past the end, a file that is not there is an error.
TEST_F(PlatformFilesTest, ReadFileRangeOfAMissingFileFails) {
  auto missing = platform::readFileRange(path("missing"), 0, 4);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().notExist());
}

// The steps build on each other: each stamp is compared with the one taken before it, so their
// order matters.
TEST_F(PlatformFilesTest, FileStampChangesWithTheFile) {
  EXPECT_FALSE(platform::fileStamp(path("roots.pem")).has_value());
  put(dir_ / "roots.pem", "first");
  const auto first = platform::fileStamp(path("roots.pem"));
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(first->directory);
  EXPECT_EQ(first->size, 5u);
  EXPECT_EQ(platform::fileStamp(path("roots.pem")), first);  // nothing changed

  // Rewritten with as many bytes, one second later: the time tells.
  std::filesystem::last_write_time(dir_ / "roots.pem", std::filesystem::last_write_time(dir_ / "roots.pem") - std::chrono::seconds(1));
  const auto older = platform::fileStamp(path("roots.pem"));
  ASSERT_TRUE(older.has_value());
  EXPECT_NE(older, first);
  // Replaced by another file through a rename: the identity tells, whatever the time.
  put(dir_ / "next.pem", "other");
  // "other" has five bytes, as "first" had, and the time is copied from the file about to be
  // replaced. Size and time therefore both match `older`, and only the file's identity is left to
  // make the stamps differ. The copy has to come before the rename, while both files exist.
  std::filesystem::last_write_time(dir_ / "next.pem", std::filesystem::last_write_time(dir_ / "roots.pem"));
  std::filesystem::rename(dir_ / "next.pem", dir_ / "roots.pem");
  const auto replaced = platform::fileStamp(path("roots.pem"));
  ASSERT_TRUE(replaced.has_value());
  EXPECT_EQ(replaced->size, older->size);
  EXPECT_EQ(replaced->modified, older->modified);
  EXPECT_NE(replaced, older);

  // A folder has a stamp too, so a caller that wants a file must look at `directory`.
  const auto folder = platform::fileStamp(dir_.string());
  ASSERT_TRUE(folder.has_value());
  EXPECT_TRUE(folder->directory);
}
