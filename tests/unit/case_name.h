// Names for the rows of a parameterised test: a row's description made a
// test name ("refused, no code" -> "RefusedNoCode"), which gtest allows only
// in letters, digits and underscores.
#pragma once

#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace tavrin::testing_support {

inline std::string caseName(std::string_view text) {
  std::string out;
  bool wordStart = true;
  for (char c : text) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum) {
      wordStart = true;
      continue;
    }
    out += (wordStart && c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    wordStart = false;
  }
  return out.empty() ? "Unnamed" : out;
}

// The name generator for INSTANTIATE_TEST_SUITE_P over rows with a `name`.
struct RowName {
  template <typename Row>
  std::string operator()(const ::testing::TestParamInfo<Row>& info) const {
    return caseName(info.param.name);
  }
};

}  // namespace tavrin::testing_support
