// Compact JSON writer.
//
// Texts get the standard escapes plus <, >, & as \u003c, \u003e, \u0026,
// U+2028/U+2029 escaped, and each invalid UTF-8 byte written as \ufffd.
// Keys are written in the order the caller gives them.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/time_util.h"

namespace tavrin {

void appendJSONString(std::string& out, std::string_view s);

// A compact JSON object of text members, keys in ascending byte order (the
// form of every request body).
std::string encodeTextTable(const std::map<std::string, std::string>& table);

class JSONWriter {
 public:
  JSONWriter& beginObject();
  JSONWriter& endObject();
  JSONWriter& key(std::string_view k);
  JSONWriter& string(std::string_view v);
  JSONWriter& boolean(bool v);
  JSONWriter& time(const Timestamp& t);  // RFC 3339 text
  // Shorthands for "key":value members.
  JSONWriter& field(std::string_view k, std::string_view v) { return key(k).string(v); }
  JSONWriter& field(std::string_view k, const char* v) { return key(k).string(v); }
  JSONWriter& field(std::string_view k, bool v) { return key(k).boolean(v); }
  JSONWriter& field(std::string_view k, const Timestamp& t) { return key(k).time(t); }

  const std::string& str() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void separate();
  std::string out_;
  bool needComma_ = false;
};

}  // namespace tavrin
