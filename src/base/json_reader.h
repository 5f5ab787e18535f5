// Reading JSON bodies and files into records, on json-c.
//
// Rules shared by every record the agent reads:
//  - only the first JSON value of the input is read; what follows is ignored;
//    an empty input, or a value that does not end within the input, fails;
//  - a key matches a field by exact name, else without regard to ASCII case;
//  - null or a missing key leaves the field as it was (empty);
//  - a value of another JSON type than the field's fails the whole decode;
//  - keys that name no field are ignored, unless the caller rejects them.
#pragma once

#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time_util.h"

struct json_object;

namespace tavrin {

// Owns the parsed first value of an input.
class JSONDocument {
 public:
  JSONDocument() = default;
  ~JSONDocument();
  JSONDocument(JSONDocument&& o) noexcept;
  JSONDocument& operator=(JSONDocument&& o) noexcept;
  JSONDocument(const JSONDocument&) = delete;
  JSONDocument& operator=(const JSONDocument&) = delete;

  // Parses the first JSON value of `input` (strict JSON). The caller has
  // already cut `input` to its byte limit.
  static Result<JSONDocument> parse(std::string_view input);

  // The root value; nullptr when the input was the literal null.
  json_object* root() const { return root_; }

 private:
  json_object* root_ = nullptr;
};

// One field of a record: its JSON key and how a value found under it is
// read (nullptr for a JSON null).
struct JsonField {
  std::string_view key;
  std::function<Result<void>(json_object* value)> read;
};

// Reads the members of an object into the record whose fields are listed.
// A member's key names a field by exact name, else without regard to ASCII
// case; members naming no field are ignored, or fail with
// "json: unknown field ..." when `rejectUnknownKeys` is set. `obj` must be
// an object or nullptr (null, which reads nothing); anything else fails.
// `what` names the record in error texts.
Result<void> decodeObject(json_object* obj, std::string_view what, std::initializer_list<JsonField> fields,
                          bool rejectUnknownKeys = false);

// Fields of the two scalar kinds the agent reads.
JsonField textField(std::string_view key, std::string_view what, std::string& out);
JsonField timeField(std::string_view key, std::string_view what, Timestamp& out);

// Field decoders: a nullptr value (null) leaves `out` unchanged; a value of
// another type fails with a message naming `what`.
Result<void> decodeText(json_object* v, std::string_view what, std::string& out);
Result<void> decodeTime(json_object* v, std::string_view what, Timestamp& out);
// Calls `onItem` for every element of an array (null leaves nothing).
Result<void> decodeArray(json_object* v, std::string_view what,
                         const std::function<Result<void>(json_object*)>& onItem);

}  // namespace tavrin
