// The pieces both systems share, with each system's path rules given here:
// the same code must serve a slash-only system and one with volumes and two
// separators.
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/portable.h"
#include "row_names.h"

using namespace tavrin;
using platform::portable::PathRules;

namespace {

bool isSlash(char c) { return c == '/'; }
// The length of the volume at the front of a path: 0 where there are no volumes.
size_t noVolume(std::string_view) { return 0; }
// A drive letter: "C:".
size_t driveLetter(std::string_view p) { return p.size() >= 2 && p[1] == ':' ? 2 : 0; }
bool isEitherSlash(char c) { return c == '/' || c == '\\'; }

// The fields are the separator written, the test for separators read, and the volume's length.
// Under these rules a backslash is an ordinary character of a name.
constexpr PathRules kSlash{'/', isSlash, noVolume};
// Both separators are read but only the backslash is written, so "C:/a\b//c" comes out as
// "C:\a\b\c".
constexpr PathRules kDrive{'\\', isEitherSlash, driveLetter};

// A row's name: the rules it is read by, then `text`.
std::string ruledName(const PathRules* rules, const std::string& text) {
  // The rules are told apart by address, so a row must point at kSlash itself; a copy of it would
  // be named "drive".
  return (rules == &kSlash ? "slash " : "drive ") + text;
}

struct CleanCase {
  const PathRules* rules;
  std::string path, cleaned, dir;
};

// `dir` is cut from the path as given and cleaned afterwards, not taken from `cleaned`:
// "a//b/./c/.." cleans to "a/b", but cutting its last piece leaves "a//b/./c/", hence "a/b/c". A
// ".." at a root is dropped, while one at the front of a relative path stays. "C:" becomes "C:."
// because a drive without a separator means that drive's current folder, not its root.
const std::vector<CleanCase> kCleans = {
    {&kSlash, "", ".", "."},
    {&kSlash, "a//b/./c/..", "a/b", "a/b/c"},
    {&kSlash, "/../x", "/x", "/"},
    {&kSlash, "../../a", "../../a", "../.."},
    {&kSlash, "/", "/", "/"},
    {&kDrive, "C:", "C:.", "C:."},
    {&kDrive, "C:/a\\b//c", "C:\\a\\b\\c", "C:\\a\\b"},
    {&kDrive, "C:\\..\\a", "C:\\a", "C:\\"},
    {&kDrive, "a/../..", "..", "."},
};

class PortableCleanPath : public ::testing::TestWithParam<CleanCase> {};

TEST_P(PortableCleanPath, CleanDirNameAndJoinByEachSystemsRules) {
  const CleanCase& c = GetParam();
  EXPECT_EQ(platform::portable::cleanPath(c.path, *c.rules), c.cleaned) << c.path;
  EXPECT_EQ(platform::portable::dirName(c.path, *c.rules), c.dir) << c.path;
}

INSTANTIATE_TEST_SUITE_P(Rows, PortableCleanPath, ::testing::ValuesIn(kCleans),
                         testing_support::rowsNamedBy([](const CleanCase& c) { return ruledName(c.rules, c.path); }));

}  // namespace

// An empty side adds no separator, the result is cleaned, and a root that ends in its separator
// gets no second one.
TEST(PortablePaths, JoinByEachSystemsRules) {
  EXPECT_EQ(platform::portable::joinPath("/", "x", kSlash), "/x");
  EXPECT_EQ(platform::portable::joinPath("", "a/./b", kSlash), "a/b");
  EXPECT_EQ(platform::portable::joinPath("a", "", kSlash), "a");
  EXPECT_EQ(platform::portable::joinPath("C:\\", "x", kDrive), "C:\\x");
  EXPECT_EQ(platform::portable::joinPath("C:\\d", "x", kDrive), "C:\\d\\x");
}

namespace {

// `existing` is what the fake file system answers from; `made` is the calls expected, in order.
struct ChainCase {
  const PathRules* rules;
  std::string dir;
  std::set<std::string> existing;
  std::vector<std::string> made;
};

// In the first row "/a" exists, so making starts at "/a/b"; the last folder is made under the
// spelling given, trailing slashes included. A folder that is already there needs no call at all.
const std::vector<ChainCase> kChains = {
    {&kSlash, "/a/b/c//", {"/", "/a"}, {"/a/b", "/a/b/c//"}},
    {&kSlash, "x/y", {}, {"x", "x/y"}},
    {&kSlash, "/a", {"/", "/a"}, {}},
    {&kDrive, "C:\\a\\b", {}, {"C:\\a", "C:\\a\\b"}},  // the volume is never made
};

class PortableDirChain : public ::testing::TestWithParam<ChainCase> {};

TEST_P(PortableDirChain, DirChainIsMadeParentFirstAndStopsAtWhatExists) {
  const ChainCase& c = GetParam();
  std::vector<std::string> made;
  auto r = platform::portable::makeDirChain(
      c.dir, *c.rules,
      {
          .isDirectory = [&](const std::string& d) -> std::optional<bool> {
            // The answer has three values: true for a folder, false for something else, nullopt
            // for nothing there.
            if (c.existing.contains(d)) return true;
            return std::nullopt;
          },
          .notADirectory = [](const std::string& d) { return Error::make("not a directory: " + d); },
          .makeOne = [&](const std::string& d) -> Result<void> {
            // Only the call is recorded; `existing` stays as it was, so a folder just made is
            // still reported as missing.
            made.push_back(d);
            return {};
          },
      });
  ASSERT_TRUE(r) << c.dir << ": " << r.error().message();
  EXPECT_EQ(made, c.made) << c.dir;
}

INSTANTIATE_TEST_SUITE_P(Rows, PortableDirChain, ::testing::ValuesIn(kChains),
                         testing_support::rowsNamedBy([](const ChainCase& c) { return ruledName(c.rules, c.dir); }));

}  // namespace

// "/a" is reported missing too, yet nothing may be made: the file at "/a/f" has to be noticed
// before the first makeOne, so a failed call leaves no folders behind.
TEST(PortablePaths, DirChainStopsAtAFileOnTheWay) {
  std::vector<std::string> made;
  auto taken = platform::portable::makeDirChain(
      "/a/f/g", kSlash,
      {
          .isDirectory = [](const std::string& d) -> std::optional<bool> {
            if (d == "/a/f") return false;  // a file
            return std::nullopt;
          },
          .notADirectory = [](const std::string& d) { return Error::make("not a directory: " + d); },
          .makeOne = [&](const std::string& d) -> Result<void> {
            made.push_back(d);
            return {};
          },
      });
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().message(), "not a directory: /a/f");
  EXPECT_TRUE(made.empty());
}

namespace {

// An empty `error` means the search succeeds and `found` is compared; otherwise `found` is not
// looked at.
struct SearchCase {
  std::string program, pathList;
  std::set<std::string> holding;  // the elements that hold the program
  std::string found, error;
};

// In the third row the relative "bin" holds the program first, and the search ends there with an
// error although "/usr/bin" holds it too. An empty program name is not found even where the lookup
// would answer for "/bin".
const std::vector<SearchCase> kSearches = {
    {"frpc", "/bin:/usr/bin", {"/usr/bin"}, "/usr/bin/frpc", ""},
    {"frpc", "/opt:/usr/bin", {"/opt", "/usr/bin"}, "/opt/frpc", ""},
    {"frpc", "bin:/usr/bin", {"bin", "/usr/bin"}, "",
     "exec: \"frpc\": cannot run executable found relative to current directory"},
    {"frpc", "/bin", {}, "", "exec: \"frpc\": executable file not found in $PATH"},
    {"", "/bin", {"/bin"}, "", "exec: \"\": executable file not found in $PATH"},
};

class PortableSearchPath : public ::testing::TestWithParam<SearchCase> {};

TEST_P(PortableSearchPath, FirstMatchWinsAndOneFoundThroughARelativeElementIsRefused) {
  const SearchCase& c = GetParam();
  // "$PATH" is the name the message gives the list, and 2 is the error number that a failure
  // carries.
  auto r = platform::portable::searchPath(
      c.program, c.pathList, ':', "$PATH", 2,
      [&](const std::string& dir) -> std::optional<std::string> {
        if (!c.holding.contains(dir)) return std::nullopt;
        return dir + "/" + c.program;
      },
      [](const std::string& dir) { return dir.starts_with("/"); });
  if (c.error.empty()) {
    ASSERT_TRUE(r) << c.pathList << ": " << r.error().message();
    EXPECT_EQ(*r, c.found);
  } else {
    ASSERT_FALSE(r) << c.pathList;
    EXPECT_EQ(r.error().message(), c.error);
    // Both kinds of failure count as "not exist", the refused relative match included.
    EXPECT_TRUE(r.error().notExist());
    EXPECT_EQ(r.error().osErrno(), 2);
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, PortableSearchPath, ::testing::ValuesIn(kSearches),
                         testing_support::rowsNamedBy(
                             [](const SearchCase& c) { return c.program + " in " + c.pathList; }));

}  // namespace
