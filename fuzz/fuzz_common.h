// Shared by the fuzz targets: the property check, and reference versions of
// the few text rules the targets compare the agent against. The references
// are written independently of src/base/text.cpp on purpose.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

// A property that must hold: on failure, print it with the values involved
// and abort, which libFuzzer reports as a crash and saves the input.
#define FUZZ_CHECK(cond, ...)                                                    \
  do {                                                                           \
    if (!(cond)) {                                                               \
      std::fprintf(stderr, "\nproperty failed: %s\n  at %s:%d\n", #cond, __FILE__, \
                   __LINE__);                                                    \
      fuzzShow(__VA_ARGS__);                                                     \
      std::abort();                                                              \
    }                                                                            \
  } while (0)

inline std::string fuzzPrintable(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    }
  }
  return out;
}

inline void fuzzShow() {}
// fuzzShow("name", value, "name", value, ...): texts shown with escapes.
template <class... Rest>
void fuzzShow(const char* name, std::string_view value, Rest&&... rest) {
  std::fprintf(stderr, "  %s = \"%s\"\n", name, fuzzPrintable(value).c_str());
  fuzzShow(rest...);
}

namespace fuzzref {

// One code point at s[i]: its length, or 0 when the byte at i starts no
// valid UTF-8 sequence (shortest form, no surrogates, at most U+10FFFF).
inline size_t utf8Length(std::string_view s, size_t i, uint32_t* cp = nullptr) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    if (cp) *cp = b;
    return 1;
  }
  size_t n;
  uint32_t c;
  if ((b & 0xE0) == 0xC0) {
    n = 2;
    c = b & 0x1Fu;
  } else if ((b & 0xF0) == 0xE0) {
    n = 3;
    c = b & 0x0Fu;
  } else if ((b & 0xF8) == 0xF0) {
    n = 4;
    c = b & 0x07u;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    const auto t = static_cast<unsigned char>(s[i + k]);
    if ((t & 0xC0) != 0x80) return 0;
    c = c << 6 | (t & 0x3Fu);
  }
  static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (c < kMin[n] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
  if (cp) *cp = c;
  return n;
}

inline bool validUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const size_t n = utf8Length(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

inline void appendUTF8(std::string& out, uint32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Every byte that starts no valid sequence becomes U+FFFD, one per byte.
inline std::string replaceInvalidUTF8(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    const size_t n = utf8Length(s, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

inline char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

inline bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (asciiLower(a[i]) != asciiLower(b[i])) return false;
  }
  return true;
}

}  // namespace fuzzref
