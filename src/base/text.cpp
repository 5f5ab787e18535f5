/*
 * Decodes, classifies, trims, splits, cuts and escapes UTF-8 text. Nearly everything rests on
 * decodeUTF8, which reports a code point, its length and whether it was well formed; callers step
 * forward by that length, so malformed input costs one byte and the scan goes on. trimSpace also
 * scans from the back through decodeLastUTF8, which finds a lead byte and lets decodeUTF8 judge
 * it. The functions keep no state between calls, and those that return views point into the
 * caller's text, which must outlive them.
 */
#include "base/text.h"


#include <iterator>

namespace tavrin {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

struct RuneRange {
  char32_t lo, hi;
};

// Format characters (general category Cf) outside ASCII.
constexpr RuneRange kFormatRanges[] = {
    {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},
    {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},
    {0x200B, 0x200F},   {0x202A, 0x202E},   {0x2060, 0x2064},   {0x2066, 0x206F},
    {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
    {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
    {0xE0020, 0xE007F},
};

// Both bounds of a range are inclusive, and begin == end gives false.
bool inRanges(char32_t c, const RuneRange* begin, const RuneRange* end) {
  for (const RuneRange* r = begin; r != end; ++r) {
    if (c >= r->lo && c <= r->hi) return true;
  }
  return false;
}

// Decodes the code point that ends at s[end-1]; len 1 and valid false when
// those bytes are not one well-formed sequence.
char32_t decodeLastUTF8(std::string_view s, size_t end, size_t& len, bool& valid) {
  // Needs end >= 1, otherwise this wraps around; trimSpace calls it only while end > begin.
  size_t start = end - 1;
  // Walk back over at most three continuation bytes to the lead byte.
  const size_t limit = end >= 4 ? end - 4 : 0;
  while (start > limit && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  size_t l = 0;
  bool ok = false;
  char32_t c = decodeUTF8(s, start, l, ok);
  // The sequence must finish exactly at end. For "A" followed by 0x80 the walk back reaches "A",
  // which decodes with length 1 and stops short of end 2, so the stray 0x80 is reported as one
  // invalid byte.
  if (ok && start + l == end) {
    len = l;
    valid = true;
    return c;
  }
  len = 1;
  valid = false;
  return kReplacement;
}

const char kHex[] = "0123456789abcdef";

}  // namespace

bool isUnicodeSpace(char32_t c) {
  switch (c) {
    case U'\t': case U'\n': case U'\v': case U'\f': case U'\r': case U' ':
    case 0x0085: case 0x00A0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

char32_t decodeUTF8(std::string_view s, size_t i, size_t& len, bool& valid) {
  // Length 0 means there is nothing to read. A loop that advances by len must test i < s.size()
  // first, or it would stand still here.
  if (i >= s.size()) {
    len = 0;
    valid = false;
    return kReplacement;
  }
  const auto b0 = static_cast<unsigned char>(s[i]);
  // Set up for failure: each later early return then reports one invalid byte, and the caller
  // resumes at the byte after it.
  len = 1;
  valid = false;
  if (b0 < 0x80) {
    valid = true;
    return b0;
  }
  size_t need;
  char32_t c;
  char32_t min;
  // 0x80 to 0xBF are continuation bytes, 0xC0 and 0xC1 could only start overlong forms, and bytes
  // above 0xF4 would pass U+10FFFF, so none of them may lead a sequence.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1; c = b0 & 0x1F; min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2; c = b0 & 0x0F; min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3; c = b0 & 0x07; min = 0x10000;
  } else {
    return kReplacement;
  }
  if (i + need >= s.size()) return kReplacement;  // sequence cut short
  // Each continuation byte adds six bits. E2 82 AC starts with c = 2, becomes 0x82 and then
  // 0x20AC, the euro sign.
  for (size_t k = 1; k <= need; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return kReplacement;
    c = (c << 6) | (b & 0x3F);
  }
  // Overlong forms, surrogates and code points past U+10FFFF are invalid.
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return kReplacement;
  len = need + 1;
  valid = true;
  return c;
}

void appendUTF8(std::string& out, char32_t c) {
  // Replacing these first keeps the appended bytes valid UTF-8 whatever the caller passes.
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = kReplacement;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

size_t countCodePoints(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) {
    size_t len;
    bool valid;
    decodeUTF8(s, i, len, valid);
    i += len;
  }
  return n;
}

std::string_view trimSpace(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    size_t len;
    bool valid;
    const char32_t c = decodeUTF8(s, begin, len, valid);
    // The validity test comes first, so a malformed byte ends the trimming on this side and stays
    // in the result.
    if (!valid || !isUnicodeSpace(c)) break;
    begin += len;
  }
  size_t end = s.size();
  while (end > begin) {
    size_t len;
    bool valid;
    const char32_t c = decodeLastUTF8(s, end, len, valid);
    if (!valid || !isUnicodeSpace(c)) break;
    end -= len;
  }
  return s.substr(begin, end - begin);
}

bool isBlank(std::string_view s) { return trimSpace(s).empty(); }

std::vector<std::string_view> splitFields(std::string_view s) {
  std::vector<std::string_view> fields;
  // npos means that no field is open; otherwise start is the offset of the open field's first
  // byte.
  size_t start = std::string_view::npos;
  size_t i = 0;
  while (i < s.size()) {
    size_t len;
    bool valid;
    const char32_t c = decodeUTF8(s, i, len, valid);
    // An invalid byte counts as part of a field, not as a separator. For " a  b", a field opens at
    // 1 and closes at 2, and another opens at 4.
    const bool space = valid && isUnicodeSpace(c);
    if (space && start != std::string_view::npos) {
      fields.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = i;
    }
    i += len;
  }
  // A field that runs to the end of the text has no space after it to close it.
  if (start != std::string_view::npos) fields.push_back(s.substr(start));
  return fields;
}

std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& ch : out) {
    // Bytes of multi-byte characters fall outside A to Z, so they pass through unchanged and the
    // length stays the same.
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return out;
}

bool equalFoldASCII(std::string_view a, std::string_view b) {
  // ASCII folding never changes a length, so texts of different sizes cannot match.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool isPrintableRune(char32_t c) {
  if (c < 0x80) return c >= 0x20 && c < 0x7F;
  if (c < 0xA0) return false;  // C1 controls
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
  if (isUnicodeSpace(c)) return false;
  // This table holds only ranges outside ASCII, which is enough because ASCII was settled on the
  // first line.
  if (inRanges(c, std::begin(kFormatRanges), std::end(kFormatRanges))) return false;
  if (c >= 0xE000 && c <= 0xF8FF) return false;  // private use
  if (c >= 0xF0000) return false;                 // supplementary private use planes
  if (c >= 0xFDD0 && c <= 0xFDEF) return false;   // non-characters
  if ((c & 0xFFFE) == 0xFFFE) return false;       // U+xFFFE, U+xFFFF in every plane
  return true;
}

std::string cutText(std::string_view s, size_t maxCodePoints) {
  // A text within the limit is returned byte for byte, invalid bytes included; only a longer one
  // is decoded and encoded again.
  if (countCodePoints(s) <= maxCodePoints) return std::string(s);
  std::string cut;
  size_t i = 0;
  for (size_t n = 0; n < maxCodePoints && i < s.size(); ++n) {
    size_t len = 0;
    bool valid = false;
    appendUTF8(cut, decodeUTF8(s, i, len, valid));
    i += len;
  }
  // The dots come on top of the limit: "hello" cut to 3 gives "hel...", six characters.
  cut += "...";
  return cut;
}

std::string quoteText(std::string_view s, bool asciiOnly) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    size_t len;
    bool valid;
    const char32_t c = decodeUTF8(s, i, len, valid);
    if (!valid) {
      // The raw byte is read from s because c is only the replacement character here. Byte 0xFF
      // comes out as \xff.
      const auto b = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0xF]);
      i += len;
      continue;
    }
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (asciiOnly ? (c >= 0x20 && c < 0x7F) : isPrintableRune(c)) {
      // Copies the original bytes, so nothing has to be encoded again.
      out.append(s.substr(i, len));
    } else {
      switch (c) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (c < 0x20 || c == 0x7F) {
            out += "\\x";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
          } else {
            const int digits = c < 0x10000 ? 4 : 8;
            out += c < 0x10000 ? "\\u" : "\\U";
            for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(kHex[(c >> shift) & 0xF]);
          }
      }
    }
    i += len;
  }
  out.push_back('"');
  return out;
}

}  // namespace tavrin
