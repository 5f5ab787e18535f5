// A reference reader of strict JSON (RFC 8259) for the fuzz targets: it
// says whether an input starts with one valid JSON value and builds a plain
// tree of it, shaped as json-c keeps it (an object key ends at its first NUL,
// and a repeated key replaces the earlier value in the earlier place).
// Written for clarity, not speed; the inputs are a few kilobytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_common.h"

namespace fuzzref {

struct JNode {
  enum class Kind { null, boolean, number, string, array, object };
  Kind kind = Kind::null;
  bool boolean = false;
  std::string text;          // a string's bytes, escapes decoded
  bool loneSurrogate = false;  // a \u escape of an unpaired surrogate
  std::vector<JNode> items;  // elements, or an object's members in order
  std::string key;           // a member's key (cut at its first NUL)
};

struct JModel {
  bool ok = false;  // the input starts with a valid JSON value
  JNode root;
  size_t end = 0;   // offset just past that value
  size_t depth = 0;  // deepest nesting of containers
  size_t containers = 0;
  size_t values = 0;
};

class JModelReader {
 public:
  explicit JModelReader(std::string_view in) : in_(in) {}

  JModel read() {
    JModel m;
    skipSpace();
    if (!value(m.root, 0)) return m;
    m.ok = true;
    m.end = pos_;
    m.depth = maxDepth_;
    m.containers = containers_;
    m.values = values_;
    return m;
  }

 private:
  static constexpr size_t kGiveUpDepth = 100000;

  bool more() const { return pos_ < in_.size(); }
  char peek() const { return in_[pos_]; }
  static bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
  static bool isDigit(char c) { return c >= '0' && c <= '9'; }
  void skipSpace() {
    while (more() && isSpace(peek())) ++pos_;
  }
  bool literal(std::string_view word) {
    if (in_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  bool value(JNode& n, size_t depth) {
    if (!more() || depth > kGiveUpDepth) return false;
    ++values_;
    const char c = peek();
    if (c == '{') return object(n, depth + 1);
    if (c == '[') return array(n, depth + 1);
    if (c == '"') {
      n.kind = JNode::Kind::string;
      return string(n.text, &n.loneSurrogate);
    }
    if (c == 't' || c == 'f') {
      n.kind = JNode::Kind::boolean;
      n.boolean = c == 't';
      return literal(c == 't' ? "true" : "false");
    }
    if (c == 'n') return literal("null");
    n.kind = JNode::Kind::number;
    return number();
  }

  bool number() {
    if (more() && peek() == '-') ++pos_;
    if (!more()) return false;
    if (peek() == '0') {
      ++pos_;
    } else if (isDigit(peek())) {
      while (more() && isDigit(peek())) ++pos_;
    } else {
      return false;
    }
    if (more() && peek() == '.') {
      ++pos_;
      if (!more() || !isDigit(peek())) return false;
      while (more() && isDigit(peek())) ++pos_;
    }
    if (more() && (peek() == 'e' || peek() == 'E')) {
      ++pos_;
      if (more() && (peek() == '+' || peek() == '-')) ++pos_;
      if (!more() || !isDigit(peek())) return false;
      while (more() && isDigit(peek())) ++pos_;
    }
    return true;
  }

  bool hex4(uint32_t& v) {
    if (pos_ + 4 > in_.size()) return false;
    v = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = in_[pos_++];
      v <<= 4;
      if (isDigit(c)) {
        v |= static_cast<uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        v |= static_cast<uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        v |= static_cast<uint32_t>(c - 'A' + 10);
      } else {
        return false;
      }
    }
    return true;
  }

  bool string(std::string& out, bool* lone) {
    ++pos_;  // the opening quote
    for (;;) {
      if (!more()) return false;
      const auto c = static_cast<unsigned char>(in_[pos_++]);
      if (c == '"') return true;
      if (c < 0x20) return false;
      if (c != '\\') {
        out += static_cast<char>(c);
        continue;
      }
      if (!more()) return false;
      const char e = in_[pos_++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          uint32_t u;
          if (!hex4(u)) return false;
          if (u >= 0xD800 && u <= 0xDBFF && in_.substr(pos_, 2) == "\\u") {
            const size_t save = pos_;
            pos_ += 2;
            uint32_t low;
            if (!hex4(low)) return false;
            if (low >= 0xDC00 && low <= 0xDFFF) {
              appendUTF8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
              break;
            }
            pos_ = save;  // the next escape stands on its own
          }
          if (u >= 0xD800 && u <= 0xDFFF) {
            *lone = true;
            appendUTF8(out, 0xFFFD);
          } else {
            appendUTF8(out, u);
          }
          break;
        }
        default:
          return false;
      }
    }
  }

  bool array(JNode& n, size_t depth) {
    n.kind = JNode::Kind::array;
    ++containers_;
    if (depth > maxDepth_) maxDepth_ = depth;
    ++pos_;
    skipSpace();
    if (more() && peek() == ']') {
      ++pos_;
      return true;
    }
    for (;;) {
      skipSpace();
      JNode item;
      if (!value(item, depth)) return false;
      n.items.push_back(std::move(item));
      skipSpace();
      if (!more()) return false;
      const char c = in_[pos_++];
      if (c == ']') return true;
      if (c != ',') return false;
    }
  }

  bool object(JNode& n, size_t depth) {
    n.kind = JNode::Kind::object;
    ++containers_;
    if (depth > maxDepth_) maxDepth_ = depth;
    ++pos_;
    skipSpace();
    if (more() && peek() == '}') {
      ++pos_;
      return true;
    }
    for (;;) {
      skipSpace();
      if (!more() || peek() != '"') return false;
      std::string key;
      bool lone = false;
      if (!string(key, &lone)) return false;
      if (lone) loneKey_ = true;
      key = key.substr(0, key.find('\0'));
      skipSpace();
      if (!more() || in_[pos_++] != ':') return false;
      skipSpace();
      JNode v;
      if (!value(v, depth)) return false;
      v.key = key;
      bool replaced = false;
      for (auto& old : n.items) {
        if (old.key == key) {
          old = std::move(v);
          replaced = true;
          break;
        }
      }
      if (!replaced) n.items.push_back(std::move(v));
      skipSpace();
      if (!more()) return false;
      const char c = in_[pos_++];
      if (c == '}') return true;
      if (c != ',') return false;
    }
  }

  std::string_view in_;
  size_t pos_ = 0;
  size_t maxDepth_ = 0;
  size_t containers_ = 0;
  size_t values_ = 0;

 public:
  bool loneKey_ = false;  // some key held an unpaired surrogate escape
};

inline JModel readModel(std::string_view in, bool* loneKey = nullptr) {
  JModelReader r(in);
  JModel m = r.read();
  if (loneKey) *loneKey = r.loneKey_;
  return m;
}

// True when the tree holds an unpaired surrogate escape in any string value.
inline bool hasLoneSurrogate(const JNode& n) {
  if (n.loneSurrogate) return true;
  for (const auto& i : n.items) {
    if (hasLoneSurrogate(i)) return true;
  }
  return false;
}

// The one member whose key equals `key` exactly, else the one that equals it
// without regard to ASCII case; nullptr when none or when the choice is not
// unique (the targets then predict nothing).
inline const JNode* uniqueMember(const JNode& obj, std::string_view key, bool* ambiguous) {
  const JNode* found = nullptr;
  int n = 0;
  for (const auto& v : obj.items) {
    if (equalFold(v.key, key)) {
      found = &v;
      ++n;
    }
  }
  *ambiguous = n > 1;
  return n == 1 ? found : nullptr;
}

}  // namespace fuzzref
