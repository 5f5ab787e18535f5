// Writer to reader: texts written with the JSON writer read back with the
// JSON reader.
//
// Properties:
//  - what the writer makes is strict JSON (the reference reader takes all of
//    it), valid UTF-8, without raw control bytes, <, >, &, U+2028 or U+2029;
//  - a text read back is the text written, with each byte of invalid UTF-8
//    as U+FFFD (one per byte, by design);
//  - an object's members read back in the order written, a repeated key
//    (after that replacement) keeping its first place and its last value;
//    encodeTextTable writes its keys in ascending byte order;
//  - booleans and times read back as written.
// Keys with a NUL byte are left out: json-c keeps keys as C strings.
#include <fuzzer/FuzzedDataProvider.h>
#include <json-c/json.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/json_reader.h"
#include "base/json_writer.h"
#include "fuzz_common.h"
#include "json_model.h"

using namespace tavrin;

namespace {

void checkWritten(const std::string& json) {
  FUZZ_CHECK(fuzzref::validUTF8(json), "json", json);
  for (unsigned char c : json) FUZZ_CHECK(c >= 0x20 && c != '<' && c != '>' && c != '&', "json", json);
  FUZZ_CHECK(json.find("\xE2\x80\xA8") == std::string::npos && json.find("\xE2\x80\xA9") == std::string::npos,
             "json", json);
  const fuzzref::JModel m = fuzzref::readModel(json);
  FUZZ_CHECK(m.ok && m.end == json.size(), "json", json);
}

std::string readText(json_object* v) {
  std::string out;
  auto r = decodeText(v, "text", out);
  FUZZ_CHECK(r.has_value(), "text", "");
  return out;
}

enum class Kind { text, boolean, time };
struct Member {
  std::string key;
  Kind kind;
  std::string text;
  bool flag = false;
  Timestamp time;
};

Timestamp someTime(FuzzedDataProvider& fdp) {
  Timestamp t;
  // Years 0001 to 9999 in UTC; an offset within a day, whole minutes.
  t.offsetSeconds = fdp.ConsumeIntegralInRange<int32_t>(-1439, 1439) * 60;
  t.unixSeconds = fdp.ConsumeIntegralInRange<int64_t>(Timestamp::kZeroUnix + 86400, 253402214400 - 86400);
  t.nanos = fdp.ConsumeIntegralInRange<int32_t>(0, 999999999);
  return t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider fdp(data, size);

  // One text on its own.
  const std::string lone = fdp.ConsumeRandomLengthString(512);
  std::string json;
  appendJSONString(json, lone);
  checkWritten(json);
  {
    auto doc = JSONDocument::parse(json);
    FUZZ_CHECK(doc.has_value(), "json", json);
    const std::string back = readText(doc->root());
    FUZZ_CHECK(back == fuzzref::replaceInvalidUTF8(lone), "written", lone, "read", back);
  }

  // An object of members of every kind.
  std::vector<Member> members;
  while (fdp.remaining_bytes() > 0 && members.size() < 16) {
    Member m;
    m.key = fdp.ConsumeRandomLengthString(24);
    if (m.key.find('\0') != std::string::npos) continue;
    m.kind = static_cast<Kind>(fdp.ConsumeIntegralInRange(0, 2));
    if (m.kind == Kind::text) m.text = fdp.ConsumeRandomLengthString(128);
    if (m.kind == Kind::boolean) m.flag = fdp.ConsumeBool();
    if (m.kind == Kind::time) m.time = someTime(fdp);
    members.push_back(std::move(m));
  }
  JSONWriter w;
  w.beginObject();
  for (const auto& m : members) {
    if (m.kind == Kind::text) w.field(m.key, std::string_view(m.text));
    if (m.kind == Kind::boolean) w.field(m.key, m.flag);
    if (m.kind == Kind::time) w.field(m.key, m.time);
  }
  w.endObject();
  checkWritten(w.str());

  // The members as the reader must see them: keys after replacement, a
  // repeated one in its first place with its last value.
  std::vector<Member> want;
  for (const auto& m : members) {
    Member n = m;
    n.key = fuzzref::replaceInvalidUTF8(m.key);
    n.text = fuzzref::replaceInvalidUTF8(m.text);
    bool replaced = false;
    for (auto& old : want) {
      if (old.key == n.key) {
        old = n;
        replaced = true;
        break;
      }
    }
    if (!replaced) want.push_back(std::move(n));
  }
  auto doc = JSONDocument::parse(w.str());
  FUZZ_CHECK(doc.has_value(), "json", w.str());
  size_t i = 0;
  for (lh_entry* e = json_object_get_object(doc->root())->head; e; e = e->next, ++i) {
    FUZZ_CHECK(i < want.size(), "json", w.str());
    const std::string_view key(static_cast<const char*>(lh_entry_k(e)));
    auto* v = static_cast<json_object*>(const_cast<void*>(lh_entry_v(e)));
    const Member& m = want[i];
    FUZZ_CHECK(key == m.key, "json", w.str(), "key", key, "want", m.key);
    if (m.kind == Kind::text) {
      const std::string back = readText(v);
      FUZZ_CHECK(back == m.text, "json", w.str(), "read", back, "want", m.text);
    } else if (m.kind == Kind::boolean) {
      FUZZ_CHECK(json_object_is_type(v, json_type_boolean) && (json_object_get_boolean(v) != 0) == m.flag, "json",
                 w.str());
    } else {
      Timestamp t;
      auto r = decodeTime(v, "time", t);
      FUZZ_CHECK(r.has_value() && t == m.time, "json", w.str());
    }
  }
  FUZZ_CHECK(i == want.size(), "json", w.str());

  // The request-body form: a table of texts, keys in ascending byte order.
  std::map<std::string, std::string> table;
  for (const auto& m : members) table[m.key] = m.text;
  const std::string body = encodeTextTable(table);
  checkWritten(body);
  auto tdoc = JSONDocument::parse(body);
  FUZZ_CHECK(tdoc.has_value(), "json", body);
  std::map<std::string, std::string> tableWant;
  std::vector<std::string> order;
  for (const auto& [k, v] : table) {
    const std::string key = fuzzref::replaceInvalidUTF8(k);
    if (!tableWant.contains(key)) order.push_back(key);
    tableWant[key] = fuzzref::replaceInvalidUTF8(v);
  }
  i = 0;
  for (lh_entry* e = json_object_get_object(tdoc->root())->head; e; e = e->next, ++i) {
    FUZZ_CHECK(i < order.size(), "json", body);
    const std::string key(static_cast<const char*>(lh_entry_k(e)));
    FUZZ_CHECK(key == order[i], "json", body, "key", key, "want", order[i]);
    const std::string back = readText(static_cast<json_object*>(const_cast<void*>(lh_entry_v(e))));
    FUZZ_CHECK(back == tableWant[key], "json", body, "read", back);
  }
  FUZZ_CHECK(i == order.size(), "json", body);
  return 0;
}
