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

// Visits the members of an object. For each member whose key names one of
// `fields` (exact name first, else ASCII case-insensitive), calls
// `onField(index, value)`; value is nullptr for a JSON null. Members naming
// no field are ignored, or fail with `unknownKeyError` when it is set.
// `obj` must be an object or nullptr (null); anything else fails.
// `what` names the record in error texts.
Result<void> decodeObject(json_object* obj, std::string_view what,
                          std::initializer_list<std::string_view> fields,
                          const std::function<Result<void>(size_t, json_object*)>& onField,
                          bool rejectUnknownKeys = false);

// Field decoders: a nullptr value (null) leaves `out` unchanged; a value of
// another type fails with a message naming `what`.
Result<void> decodeText(json_object* v, std::string_view what, std::string& out);
Result<void> decodeTime(json_object* v, std::string_view what, Timestamp& out);
// Calls `onItem` for every element of an array (null leaves nothing).
Result<void> decodeArray(json_object* v, std::string_view what,
                         const std::function<Result<void>(json_object*)>& onItem);

}  // namespace tavrin
