#include "base/json_reader.h"

#include <json-c/json.h>

#include <climits>

#include "base/json_scan.h"
#include "base/text.h"

namespace tavrin {

namespace {

// Deep enough for any answer the agent reads, small enough that the
// tokener's state stack stays a few kilobytes.
constexpr int kMaxDepth = 512;

// json-c builds a hash table for every object and a node for every value:
// a few hundred bytes each, so a 2 MiB answer of empty objects would cost
// hundreds of megabytes. No answer the agent reads comes near these counts;
// a value beyond them is refused before any of it is built.
constexpr size_t kMaxContainers = 2048;
constexpr size_t kMaxValues = 32768;

Error truncatedError() { return Error::make("unexpected end of JSON input"); }
Error invalidError(std::string_view why) { return Error::make("invalid JSON: " + std::string(why)); }

// -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)? starting at in[i].
bool lexNumber(std::string_view in, size_t& i) {
  const size_t end = in.size();
  if (in[i] == '-') ++i;
  if (i < end && in[i] == '0') {
    ++i;
  } else if (i < end && asciiIsDigit(in[i])) {
    while (i < end && asciiIsDigit(in[i])) ++i;
  } else {
    return false;
  }
  if (i < end && in[i] == '.') {
    ++i;
    if (i == end || !asciiIsDigit(in[i])) return false;
    while (i < end && asciiIsDigit(in[i])) ++i;
  }
  if (i < end && (in[i] == 'e' || in[i] == 'E')) {
    ++i;
    if (i < end && (in[i] == '+' || in[i] == '-')) ++i;
    if (i == end || !asciiIsDigit(in[i])) return false;
    while (i < end && asciiIsDigit(in[i])) ++i;
  }
  return i == end || !(asciiIsDigit(in[i]) || asciiIsAlpha(in[i]) || in[i] == '.');
}

// json-c's strict mode still takes a few forms that are not JSON (single
// quotes, NaN and Infinity, "1." or "01", raw control bytes in strings).
// The tokener has already checked the structure of `consumed`; this pass
// rejects those token forms. Returns the reason, or empty when clean.
std::string_view nonJSONToken(std::string_view consumed) {
  size_t i = 0;
  while (i < consumed.size()) {
    const char c = consumed[i];
    if (c == '"') {
      ++i;
      while (i < consumed.size()) {
        const auto b = static_cast<unsigned char>(consumed[i]);
        if (b == '\\') {
          i += 2;
          continue;
        }
        ++i;
        if (b == '"') break;
        if (b < 0x20) return "control character in string";
      }
    } else if (c == '-' || asciiIsDigit(c)) {
      if (!lexNumber(consumed, i)) return "malformed number";
    } else if (asciiIsAlpha(c)) {
      const size_t start = i;
      while (i < consumed.size() && asciiIsAlpha(consumed[i])) ++i;
      const std::string_view word = consumed.substr(start, i - start);
      if (word != "true" && word != "false" && word != "null") return "unexpected character";
    } else if (c == '\'') {
      return "unexpected character";
    } else {
      ++i;
    }
  }
  return {};
}

std::string_view typeName(json_object* v) {
  switch (json_object_get_type(v)) {
    case json_type_null: return "null";
    case json_type_boolean: return "bool";
    case json_type_double:
    case json_type_int: return "number";
    case json_type_object: return "object";
    case json_type_array: return "array";
    case json_type_string: return "string";
  }
  return "value";
}

Error typeError(json_object* v, std::string_view what, std::string_view expected) {
  std::string msg = "json: cannot decode ";
  msg.append(typeName(v)).append(" into ").append(what).append(" (").append(expected).append(" expected)");
  return Error::make(std::move(msg));
}

// Invalid UTF-8 in a text becomes U+FFFD, one per byte, as every other
// reader of these answers sees it.
std::string validUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t len;
    bool valid;
    const char32_t c = decodeUTF8(s, i, len, valid);
    if (valid) {
      out.append(s.substr(i, len));
    } else {
      appendUTF8(out, c);
    }
    i += len;
  }
  return out;
}

}  // namespace

JSONDocument::~JSONDocument() {
  if (root_) json_object_put(root_);
}

JSONDocument::JSONDocument(JSONDocument&& o) noexcept : root_(o.root_) { o.root_ = nullptr; }

JSONDocument& JSONDocument::operator=(JSONDocument&& o) noexcept {
  if (this != &o) {
    if (root_) json_object_put(root_);
    root_ = o.root_;
    o.root_ = nullptr;
  }
  return *this;
}

Result<JSONDocument> JSONDocument::parse(std::string_view input) {
  if (input.empty()) return fail(truncatedError());
  if (input.size() >= static_cast<size_t>(INT_MAX)) return fail(invalidError("input too large"));
  JsonScanner scan;
  scan.feed(input);
  if (scan.containers() > kMaxContainers || scan.values() > kMaxValues) {
    return fail(invalidError("more values than an answer holds"));
  }

  json_tokener* tok = json_tokener_new_ex(kMaxDepth);
  if (!tok) return fail(invalidError("out of memory"));
  json_tokener_set_flags(tok, JSON_TOKENER_STRICT | JSON_TOKENER_ALLOW_TRAILING_CHARS);

  json_object* obj = json_tokener_parse_ex(tok, input.data(), static_cast<int>(input.size()));
  json_tokener_error err = json_tokener_get_error(tok);
  size_t consumed = json_tokener_get_parse_end(tok);
  if (err == json_tokener_error_parse_eof) {
    // json-c takes a NUL byte for the end of the input.
    json_tokener_free(tok);
    return fail(invalidError("unexpected character"));
  }
  if (err == json_tokener_continue) {
    // The input ended inside the value, or after a number that could go on:
    // a final NUL tells the tokener that nothing more comes.
    obj = json_tokener_parse_ex(tok, "", 1);
    err = json_tokener_get_error(tok);
    consumed = input.size();
    if (err == json_tokener_error_parse_eof) {
      json_tokener_free(tok);
      return fail(truncatedError());
    }
  }
  if (err != json_tokener_success) {
    Error e = invalidError(json_tokener_error_desc(err));
    json_tokener_free(tok);
    return fail(std::move(e));
  }
  json_tokener_free(tok);

  JSONDocument doc;
  doc.root_ = obj;
  if (auto why = nonJSONToken(input.substr(0, consumed)); !why.empty()) return fail(invalidError(why));
  return doc;
}

Result<void> decodeObject(json_object* obj, std::string_view what, std::initializer_list<JsonField> fields,
                          bool rejectUnknownKeys) {
  if (!obj) return {};
  if (!json_object_is_type(obj, json_type_object)) return fail(typeError(obj, what, "object"));
  for (lh_entry* e = json_object_get_object(obj)->head; e; e = e->next) {
    const std::string_view key(static_cast<const char*>(lh_entry_k(e)));
    auto* value = static_cast<json_object*>(const_cast<void*>(lh_entry_v(e)));

    const JsonField* field = nullptr;
    for (const JsonField& f : fields) {
      if (f.key == key) {
        field = &f;
        break;
      }
    }
    for (const JsonField& f : fields) {
      if (field) break;
      if (equalFoldASCII(f.key, key)) field = &f;
    }
    if (!field) {
      if (rejectUnknownKeys) return fail("json: unknown field " + quoteText(cutText(key)));
      continue;
    }
    if (auto r = field->read(value); !r) return r;
  }
  return {};
}

JsonField textField(std::string_view key, std::string_view what, std::string& out) {
  return {key, [what, &out](json_object* v) { return decodeText(v, what, out); }};
}

JsonField timeField(std::string_view key, std::string_view what, Timestamp& out) {
  return {key, [what, &out](json_object* v) { return decodeTime(v, what, out); }};
}

Result<void> decodeText(json_object* v, std::string_view what, std::string& out) {
  if (!v) return {};
  if (!json_object_is_type(v, json_type_string)) return fail(typeError(v, what, "text"));
  out = validUTF8(std::string_view(json_object_get_string(v), static_cast<size_t>(json_object_get_string_len(v))));
  return {};
}

Result<void> decodeTime(json_object* v, std::string_view what, Timestamp& out) {
  if (!v) return {};
  if (!json_object_is_type(v, json_type_string)) return fail(typeError(v, what, "time text"));
  auto t = parseRFC3339(
      std::string_view(json_object_get_string(v), static_cast<size_t>(json_object_get_string_len(v))));
  if (!t) return fail(t.error());
  out = *t;
  return {};
}

Result<void> decodeArray(json_object* v, std::string_view what,
                         const std::function<Result<void>(json_object*)>& onItem) {
  if (!v) return {};
  if (!json_object_is_type(v, json_type_array)) return fail(typeError(v, what, "array"));
  const size_t n = json_object_array_length(v);
  for (size_t i = 0; i < n; ++i) {
    if (auto r = onItem(json_object_array_get_idx(v, i)); !r) return r;
  }
  return {};
}

}  // namespace tavrin
