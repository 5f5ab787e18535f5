// Shared pieces of the unit tests that work on real files.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <string_view>

namespace tavrin::testing_support {

namespace fs = std::filesystem;

// A fresh directory under the system's temporary folder, removed with
// everything in it (read-only parts included) when the owner goes away.
class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    do {
      path_ = (fs::temp_directory_path() / ("tavrin-test-" + std::to_string(rd()))).string();
    } while (!fs::create_directory(path_));
  }
  ~TempDir() {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      if (it->is_directory(ec)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(std::string_view rel) const { return (fs::path(path_) / rel).string(); }
  std::string operator/(std::string_view rel) const { return file(rel); }

 private:
  std::string path_;
};

// A test with a fresh directory of its own.
class ScratchDirTest : public ::testing::Test {
 protected:
  static std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static void put(const fs::path& p, const std::string& content) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << content;
    ASSERT_TRUE(out.good()) << p;
  }

  TempDir scratch_;
  fs::path dir_{scratch_.path()};
};

}  // namespace tavrin::testing_support
