// Text helpers: Unicode white space trimming, field splitting, UTF-8.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin {

// True for every code point with the Unicode White_Space property.
bool isUnicodeSpace(char32_t c);

// Removes Unicode white space from both ends. Invalid UTF-8 is never trimmed.
std::string_view trimSpace(std::string_view s);
// True when nothing is left after trimming.
bool isBlank(std::string_view s);
// Splits at runs of Unicode white space and drops empty pieces.
std::vector<std::string_view> splitFields(std::string_view s);

// Decodes one code point at s[i]; returns the code point and sets `len`
// (1 for an invalid byte, which decodes as U+FFFD with `valid` false).
char32_t decodeUTF8(std::string_view s, size_t i, size_t& len, bool& valid);
void appendUTF8(std::string& out, char32_t c);
// Number of code points (invalid bytes count one each).
size_t countCodePoints(std::string_view s);

// How much of a peer's text an error message echoes, in code points (an
// activation refusal's message included).
inline constexpr size_t kEchoLimit = 300;

// The text cut to at most `maxCodePoints` code points, with "..." added
// when it was longer; a cut text comes out as valid UTF-8 (an invalid byte
// before the cut as U+FFFD). Texts from the control plane that error
// messages echo pass through here, so a log line stays small whatever the
// peer sends.
std::string cutText(std::string_view s, size_t maxCodePoints = kEchoLimit);

// ASCII lower-casing (the texts that reach it are ASCII in practice).
std::string asciiLower(std::string_view s);
bool equalFoldASCII(std::string_view a, std::string_view b);

// ASCII character classes, independent of the C locale. Bytes outside
// ASCII belong to none of them.
constexpr bool asciiIsDigit(char c) { return c >= '0' && c <= '9'; }
constexpr bool asciiIsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool asciiIsHexDigit(char c) {
  return asciiIsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// The value of a hex digit (either case); meaningful only where
// asciiIsHexDigit(c) holds.
constexpr int asciiHexValue(char c) {
  if (asciiIsDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}
// True when every byte of `s` is a decimal digit (also for empty text).
constexpr bool asciiAllDigits(std::string_view s) {
  for (char c : s) {
    if (!asciiIsDigit(c)) return false;
  }
  return true;
}
// True when every byte of `s` is ASCII (below 0x80).
constexpr bool asciiOnly(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// True for the characters a log value or quoted text shows as they are:
// printable ASCII, and every non-ASCII character that is neither white space
// nor a control, format, private-use, separator or non-character code point.
bool isPrintableRune(char32_t c);
// The text in double quotes with backslash escapes (\a \b \f \n \r \t \v,
// \xHH for other control bytes and invalid UTF-8, \uHHHH / \UHHHHHHHH for
// non-printing characters); printable characters are kept. With asciiOnly,
// every character outside printable ASCII is escaped.
std::string quoteText(std::string_view s, bool asciiOnly = false);

}  // namespace tavrin
