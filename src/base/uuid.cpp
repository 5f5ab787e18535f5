#include "base/uuid.h"

#include "base/text.h"

namespace tavrin {

std::string formatUUIDv4(std::string_view random16) {
  std::string b(random16.substr(0, 16));
  b.resize(16, '\0');
  b[6] = static_cast<char>((static_cast<unsigned char>(b[6]) & 0x0F) | 0x40);
  b[8] = static_cast<char>((static_cast<unsigned char>(b[8]) & 0x3F) | 0x80);

  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(kUUIDTextSize);
  for (size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    const auto v = static_cast<unsigned char>(b[i]);
    out.push_back(kHex[v >> 4]);
    out.push_back(kHex[v & 0xF]);
  }
  return out;
}

bool isHyphenatedUUID(std::string_view s) {
  if (s.size() != kUUIDTextSize) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const bool hyphenPlace = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphenPlace ? s[i] != '-' : !asciiIsHexDigit(s[i])) return false;
  }
  return true;
}

bool matchesUUIDPattern(std::string_view s) {
  if (!isHyphenatedUUID(s)) return false;
  const char version = s[14];
  const char variant = s[19];
  if (version < '1' || version > '5') return false;
  return variant == '8' || variant == '9' || variant == 'a' || variant == 'b' || variant == 'A' || variant == 'B';
}

bool isAcceptedUUIDText(std::string_view s) {
  constexpr std::string_view kURNPrefix = "urn:uuid:";
  switch (s.size()) {
    case kUUIDTextSize:
      return isHyphenatedUUID(s);
    case kURNPrefix.size() + kUUIDTextSize:
      return equalFoldASCII(s.substr(0, kURNPrefix.size()), kURNPrefix) &&
             isHyphenatedUUID(s.substr(kURNPrefix.size()));
    case kUUIDTextSize + 2:
      return isHyphenatedUUID(s.substr(1, kUUIDTextSize));
    case 32:
      for (char c : s) {
        if (!asciiIsHexDigit(c)) return false;
      }
      return true;
    default:
      return false;
  }
}

}  // namespace tavrin
