/*
 * Writes JSON straight into one growing string. Each value or key first calls separate(), which
 * adds a comma if something precedes it at the same level, then sets the flag for whatever
 * follows. Nesting and key/value pairing are not checked, so callers must make the calls in a
 * valid order.
 */
#include "base/json_writer.h"

#include "base/text.h"

namespace tavrin {

void appendJSONString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    // Unsigned, because a plain char may be negative for bytes from 0x80 up, which would then pass
    // the ASCII test below.
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '<': case '>': case '&':
          // Safe to embed in HTML.
          out += "\\u00";
          // The high nibble goes first: '<' is 0x3C, giving 3 then c.
          out.push_back(kHex[b >> 4]);
          out.push_back(kHex[b & 0xF]);
          break;
        default:
          if (b < 0x20) {
            out += "\\u00";
            out.push_back(kHex[b >> 4]);
            out.push_back(kHex[b & 0xF]);
          } else {
            out.push_back(static_cast<char>(b));
          }
      }
      ++i;
      continue;
    }
    size_t len;
    bool valid;
    const char32_t c = decodeUTF8(s, i, len, valid);
    if (!valid) {
      out += "\\ufffd";
    } else if (c == 0x2028 || c == 0x2029) {
      // Line and paragraph separators end a line in JavaScript.
      out += c == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  out.push_back('"');
}

std::string encodeTextTable(const std::map<std::string, std::string>& table) {
  JSONWriter w;
  w.beginObject();
  // The map iterates in key order, which makes the output the same for equal tables.
  for (const auto& [k, v] : table) w.field(k, std::string_view(v));
  w.endObject();
  return w.take();
}

void JSONWriter::separate() {
  // One flag serves any depth, with no stack: opening an object clears it, and closing one sets
  // it, since the closed object is then a finished member of its parent.
  if (needComma_) out_.push_back(',');
}

JSONWriter& JSONWriter::beginObject() {
  separate();
  out_.push_back('{');
  needComma_ = false;
  return *this;
}

JSONWriter& JSONWriter::endObject() {
  out_.push_back('}');
  needComma_ = true;
  return *this;
}

JSONWriter& JSONWriter::key(std::string_view k) {
  separate();
  appendJSONString(out_, k);
  out_.push_back(':');
  // Cleared so that the value's own separate() puts no comma after the colon.
  needComma_ = false;
  return *this;
}

JSONWriter& JSONWriter::string(std::string_view v) {
  separate();
  appendJSONString(out_, v);
  needComma_ = true;
  return *this;
}

JSONWriter& JSONWriter::boolean(bool v) {
  separate();
  out_ += v ? "true" : "false";
  needComma_ = true;
  return *this;
}

JSONWriter& JSONWriter::time(const Timestamp& t) { return string(formatRFC3339(t)); }

}  // namespace tavrin
