// Shared pieces of the unit tests that work on real files.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <random>
#include <string>
#include <string_view>

#include "base/cancel.h"
#include "base/log.h"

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

// The whole content of a file; empty when it cannot be read.
inline std::string readWhole(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces the file's content; fails the test when that cannot be done.
inline void writeWhole(const fs::path& p, std::string_view content) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
  EXPECT_TRUE(out.good()) << p;
}

// A small tmpfs mounted on a new directory `dir` with `options` ("size=64k",
// "ro,size=16k"), unmounted again when the owner goes away. Mounting needs
// privileges that a test run may lack: mounted() says whether it worked.
class TmpfsMount {
 public:
  TmpfsMount(fs::path dir, std::string_view options) : dir_(std::move(dir)) {
    std::error_code ec;
    fs::create_directory(dir_, ec);
    const std::string cmd =
        "mount -t tmpfs -o " + std::string(options) + " tmpfs '" + dir_.string() + "' 2>/dev/null";
    mounted_ = !ec && std::system(cmd.c_str()) == 0;
  }
  ~TmpfsMount() {
    if (mounted_) (void)std::system(("umount '" + dir_.string() + "'").c_str());
  }
  TmpfsMount(const TmpfsMount&) = delete;
  TmpfsMount& operator=(const TmpfsMount&) = delete;

  bool mounted() const { return mounted_; }

 private:
  fs::path dir_;
  bool mounted_ = false;
};

// A test with a fresh directory of its own.
class ScratchDirTest : public ::testing::Test {
 protected:
  static std::string slurp(const fs::path& p) { return readWhole(p); }
  static void put(const fs::path& p, const std::string& content) { writeWhole(p, content); }
  // A path in the directory, as text.
  std::string path(std::string_view rel) const { return (dir_ / rel).string(); }

  TempDir scratch_;
  fs::path dir_{scratch_.path()};
};

// Takes the log output while it lives, and cancels `ctx` as soon as a line
// holds `stopAt` (never when it is empty). The code under test goes on from
// that line with the context already cancelled. One at a time.
class LogWatch {
 public:
  LogWatch(CancelContext& ctx, std::string stopAt) {
    {
      std::lock_guard lock(mu_);
      ctx_ = &ctx;
      stopAt_ = std::move(stopAt);
      text_.clear();
    }
    setLogWriter(write);
  }
  ~LogWatch() {
    setLogWriter(nullptr);
    std::lock_guard lock(mu_);
    ctx_ = nullptr;
  }
  LogWatch(const LogWatch&) = delete;
  LogWatch& operator=(const LogWatch&) = delete;

  // Everything logged so far.
  std::string text() const {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  static void write(std::string_view line) {
    std::lock_guard lock(mu_);
    text_ += line;
    if (ctx_ != nullptr && !stopAt_.empty() && line.find(stopAt_) != std::string_view::npos) ctx_->cancel();
  }

  static inline std::mutex mu_;
  static inline CancelContext* ctx_ = nullptr;
  static inline std::string stopAt_;
  static inline std::string text_;
};

}  // namespace tavrin::testing_support
