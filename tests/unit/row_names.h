// Readable names for the rows of a parameterised test, so that a failing
// row reports under its own name and every other row still runs.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace tavrin::testing_support {

// The row's number, then its text with every run of characters a test name
// may not hold turned into one '_' (at most 48 of them kept): the number
// keeps two rows whose texts differ only there apart.
inline std::string rowName(size_t index, std::string_view text) {
  std::string name = (index < 10 ? "0" : "") + std::to_string(index);
  bool gap = true;
  size_t kept = 0;
  for (const char c : text) {
    if (kept == 48) break;
    const bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!word) {
      gap = true;
      continue;
    }
    if (gap) name += '_';
    gap = false;
    name += c;
    ++kept;
  }
  return name;
}

// A name generator for INSTANTIATE_TEST_SUITE_P: each row named by the
// text `text` gives of it.
template <typename Text>
auto rowsNamedBy(Text text) {
  return [text](const auto& info) { return rowName(info.index, std::string_view(text(info.param))); };
}

// The name generator for rows that carry their description in `name`.
inline auto rowsByName() {
  return rowsNamedBy([](const auto& row) { return std::string_view(row.name); });
}

}  // namespace tavrin::testing_support
