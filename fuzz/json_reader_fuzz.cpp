// The JSON reader: JSONDocument::parse and the record decoders, against the
// reference reader in json_model.h.
//
// Properties:
//  - parse accepts nothing that does not start with a valid JSON value;
//  - parse accepts every input that does, within the reader's limits (depth,
//    value counts) and where the value's end is plain (see below);
//  - the tree json-c built is the reference tree (types, texts, booleans,
//    lengths, keys in order);
//  - JsonScanner, fed the input whole or in pieces, finds the same end and
//    counts; the end is where the value ends; it counts every container and
//    at least half of the values (its counts bound what parse builds);
//  - decodeObject/decodeText/decodeTime/decodeArray fail exactly when a
//    member named by a field holds a value of the wrong type, and otherwise
//    leave each field with the last value given for it, texts with invalid
//    UTF-8 replaced by U+FFFD.
#include <json-c/json.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/json_reader.h"
#include "base/json_scan.h"
#include "base/time_util.h"
#include "fuzz_common.h"
#include "json_model.h"

using namespace tavrin;
using fuzzref::JNode;

namespace {

// Counts a little under the reader's refusal limits, so that the reference
// and the reader cannot disagree on which side of a limit a value lies.
constexpr size_t kSafeDepth = 500;
constexpr size_t kSafeContainers = 2000;
constexpr size_t kSafeValues = 30000;

void compareTree(json_object* o, const JNode& n, std::string_view in) {
  switch (n.kind) {
    case JNode::Kind::null:
      FUZZ_CHECK(o == nullptr, "input", in);
      return;
    case JNode::Kind::boolean:
      FUZZ_CHECK(json_object_is_type(o, json_type_boolean), "input", in);
      FUZZ_CHECK((json_object_get_boolean(o) != 0) == n.boolean, "input", in);
      return;
    case JNode::Kind::number:
      FUZZ_CHECK(json_object_is_type(o, json_type_int) || json_object_is_type(o, json_type_double), "input", in);
      return;
    case JNode::Kind::string: {
      FUZZ_CHECK(json_object_is_type(o, json_type_string), "input", in);
      const std::string_view got(json_object_get_string(o), static_cast<size_t>(json_object_get_string_len(o)));
      if (!n.loneSurrogate) FUZZ_CHECK(got == n.text, "input", in, "json-c", got, "reference", n.text);
      return;
    }
    case JNode::Kind::array: {
      FUZZ_CHECK(json_object_is_type(o, json_type_array), "input", in);
      FUZZ_CHECK(json_object_array_length(o) == n.items.size(), "input", in);
      for (size_t i = 0; i < n.items.size(); ++i) compareTree(json_object_array_get_idx(o, i), n.items[i], in);
      return;
    }
    case JNode::Kind::object: {
      FUZZ_CHECK(json_object_is_type(o, json_type_object), "input", in);
      size_t i = 0;
      for (lh_entry* e = json_object_get_object(o)->head; e; e = e->next, ++i) {
        FUZZ_CHECK(i < n.items.size(), "input", in);
        const std::string_view key(static_cast<const char*>(lh_entry_k(e)));
        FUZZ_CHECK(key == n.items[i].key, "input", in, "json-c key", key, "reference key", n.items[i].key);
        compareTree(static_cast<json_object*>(const_cast<void*>(lh_entry_v(e))), n.items[i], in);
      }
      FUZZ_CHECK(i == n.items.size(), "input", in);
      return;
    }
  }
}

// The record the decode check reads: {"name": text, "when": time, "list":
// [text...], "inner": {"name": text}}.
struct Record {
  std::string name;
  Timestamp when;
  std::vector<std::string> list;
  std::string innerName;
};

Result<void> decodeRecord(json_object* root, Record& r) {
  auto list = [&](json_object* v) -> Result<void> {
    r.list.clear();
    return decodeArray(v, "list", [&](json_object* item) -> Result<void> {
      std::string s;
      if (auto d = decodeText(item, "list item", s); !d) return d;
      r.list.push_back(std::move(s));
      return {};
    });
  };
  auto inner = [&](json_object* v) { return decodeObject(v, "inner", {textField("name", "inner.name", r.innerName)}); };
  return decodeObject(root, "record",
                      {textField("name", "name", r.name), timeField("when", "when", r.when), {"list", list},
                       {"inner", inner}});
}

// What decodeRecord must do with the reference tree; false when it must fail.
bool expectRecord(const JNode& root, Record& r) {
  if (root.kind == JNode::Kind::null) return true;
  if (root.kind != JNode::Kind::object) return false;
  static constexpr std::string_view fields[] = {"name", "when", "list", "inner"};
  for (const auto& v : root.items) {
    const std::string& key = v.key;
    int index = -1;
    for (int i = 0; i < 4 && index < 0; ++i) {
      if (key == fields[i]) index = i;
    }
    for (int i = 0; i < 4 && index < 0; ++i) {
      if (fuzzref::equalFold(key, fields[i])) index = i;
    }
    const bool isNull = v.kind == JNode::Kind::null;
    const bool isText = v.kind == JNode::Kind::string;
    switch (index) {
      case 0:
        if (!isNull && !isText) return false;
        if (isText) r.name = fuzzref::replaceInvalidUTF8(v.text);
        break;
      case 1:
        if (!isNull && !isText) return false;
        if (isText) {
          auto t = parseRFC3339(v.text);
          if (!t) return false;
          r.when = *t;
        }
        break;
      case 2:
        r.list.clear();
        if (isNull) break;
        if (v.kind != JNode::Kind::array) return false;
        for (const auto& item : v.items) {
          if (item.kind == JNode::Kind::null) {
            r.list.emplace_back();
          } else if (item.kind == JNode::Kind::string) {
            r.list.push_back(fuzzref::replaceInvalidUTF8(item.text));
          } else {
            return false;
          }
        }
        break;
      case 3:
        if (isNull) break;
        if (v.kind != JNode::Kind::object) return false;
        for (const auto& v2 : v.items) {
          if (!fuzzref::equalFold(v2.key, "name")) continue;
          if (v2.kind == JNode::Kind::string) {
            r.innerName = fuzzref::replaceInvalidUTF8(v2.text);
          } else if (v2.kind != JNode::Kind::null) {
            return false;
          }
        }
        break;
      default:
        break;
    }
  }
  return true;
}

bool isScalarByte(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '+' ||
         c == '.';
}

// Returns the scanner fed the whole input.
JsonScanner checkScanner(std::string_view in, const fuzzref::JModel& model) {
  JsonScanner whole;
  const bool done = whole.feed(in);
  FUZZ_CHECK(done == whole.complete(), "input", in);

  // Pieces of 1, 2, 3 ... bytes, starting from a length the input picks.
  JsonScanner pieces;
  size_t piece = 1 + in.size() % 5;
  for (std::string_view rest = in; !rest.empty(); piece = piece % 7 + 1) {
    const size_t n = std::min(piece, rest.size());
    pieces.feed(rest.substr(0, n));
    rest.remove_prefix(n);
  }
  FUZZ_CHECK(pieces.complete() == whole.complete() && pieces.containers() == whole.containers() &&
                 pieces.values() == whole.values() && (!whole.complete() || pieces.end() == whole.end()),
             "input", in);

  if (!model.ok) return whole;
  const bool scalar = model.root.kind != JNode::Kind::object && model.root.kind != JNode::Kind::array &&
                      model.root.kind != JNode::Kind::string;
  if (!scalar || (model.end < in.size() && !isScalarByte(in[model.end]))) {
    FUZZ_CHECK(whole.complete() && whole.end() == model.end, "input", in);
  }
  if (whole.complete()) {
    FUZZ_CHECK(whole.containers() == model.containers, "input", in);
    FUZZ_CHECK(model.values <= 2 * whole.values(), "input", in);
  }
  return whole;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto doc = JSONDocument::parse(in);
  bool loneKey = false;
  const fuzzref::JModel model = fuzzref::readModel(in, &loneKey);
  const JsonScanner scan = checkScanner(in, model);

  // Nothing that is not JSON gets through.
  if (doc) FUZZ_CHECK(model.ok, "input", in);

  // Every valid value within the limits is read. A top-level number or
  // literal followed by other bytes is left out: where such a value ends is
  // the reader's own rule, not JSON's.
  if (model.ok && model.depth <= kSafeDepth && model.containers <= kSafeContainers && model.values <= kSafeValues &&
      scan.containers() <= kSafeContainers && scan.values() <= kSafeValues) {
    const bool scalar = model.root.kind != JNode::Kind::object && model.root.kind != JNode::Kind::array &&
                        model.root.kind != JNode::Kind::string;
    const bool plainEnd = model.end == in.size() || in[model.end] == ' ' || in[model.end] == '\t' ||
                          in[model.end] == '\n' || in[model.end] == '\r';
    if (!scalar || plainEnd) {
      FUZZ_CHECK(doc.has_value(), "input", in, "error", doc ? "" : doc.error().message());
    }
  }
  if (!doc || !model.ok) return 0;

  if (!loneKey) compareTree(doc->root(), model.root, in);

  Record got, want;
  const bool decoded = decodeRecord(doc->root(), got).has_value();
  if (loneKey || fuzzref::hasLoneSurrogate(model.root)) return 0;
  const bool expected = expectRecord(model.root, want);
  FUZZ_CHECK(decoded == expected, "input", in);
  if (!decoded) return 0;
  FUZZ_CHECK(got.name == want.name, "input", in, "got", got.name, "want", want.name);
  FUZZ_CHECK(got.when == want.when, "input", in);
  FUZZ_CHECK(got.list == want.list, "input", in);
  FUZZ_CHECK(got.innerName == want.innerName, "input", in, "got", got.innerName, "want", want.innerName);
  FUZZ_CHECK(fuzzref::validUTF8(got.name) && fuzzref::validUTF8(got.innerName), "input", in);
  return 0;
}
