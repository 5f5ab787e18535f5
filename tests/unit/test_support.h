// Shared pieces of the unit tests that work on real files.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

namespace tavrin::testing_support {

namespace fs = std::filesystem;

// A fresh directory for each test, removed with everything in it at the end.
class ScratchDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    do {
      dir_ = fs::temp_directory_path() / ("tavrin-test-" + std::to_string(rd()));
    } while (!fs::create_directory(dir_));
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  static std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static void put(const fs::path& p, const std::string& content) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << content;
    ASSERT_TRUE(out.good()) << p;
  }

  fs::path dir_;
};

}  // namespace tavrin::testing_support
