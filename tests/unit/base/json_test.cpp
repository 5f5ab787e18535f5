#include <gtest/gtest.h>
#include <json-c/json.h>

#include <string>
#include <vector>

#include "base/json_reader.h"
#include "base/json_scan.h"
#include "base/json_writer.h"
#include "row_names.h"

using namespace tavrin;
using testing_support::rowsNamedBy;

// ---- writer ----------------------------------------------------------------

namespace {

struct EscapeCase {
  std::string in, want;
};

const EscapeCase kEscapes[] = {
    {"", R"("")"},
    {"plain text", R"("plain text")"},
    {"\"quoted\" back\\slash /", R"("\"quoted\" back\\slash /")"},
    {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
    {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
    {"\x0b\x1b", R"("\u000b\u001b")"},
    {"<script>&</script>", R"("\u003cscript\u003e\u0026\u003c/script\u003e")"},
    {"a\u2028b\u2029c", R"("a\u2028b\u2029c")"},
    {"\xff", R"("\ufffd")"},
    {"a\xc3(b", R"("a\ufffd(b")"},
    {"\xe4\xb8", R"("\ufffd\ufffd")"},
    {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
    {"中文，é😀\u00a0", "\"中文，é😀\u00a0\""},
    {"\ufffd", "\"\ufffd\""},
};

class JSONWriterEscapes : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(JSONWriterEscapes, StringEscapes) {
  const EscapeCase& c = GetParam();
  std::string out;
  appendJSONString(out, c.in);
  EXPECT_EQ(out, c.want) << c.in;
}

INSTANTIATE_TEST_SUITE_P(Rows, JSONWriterEscapes, ::testing::ValuesIn(kEscapes),
                         rowsNamedBy([](const EscapeCase& c) { return c.want; }));

}  // namespace

TEST(JSONWriterTest, CompactObjectsInCallerOrder) {
  Timestamp t;
  t.unixSeconds = 1797464585;
  t.nanos = 120000000;
  JSONWriter w;
  w.beginObject()
      .field("device_id", "abc")
      .field("online", true)
      .key("plan")
      .beginObject()
      .field("product_code", "")
      .field("starts_at", Timestamp{})
      .endObject()
      .field("updated_at", t)
      .field("flag", false)
      .endObject();
  EXPECT_EQ(w.str(),
            R"({"device_id":"abc","online":true,"plan":{"product_code":"","starts_at":"0001-01-01T00:00:00Z"},)"
            R"("updated_at":"2026-12-16T23:43:05.12Z","flag":false})");
  JSONWriter empty;
  empty.beginObject().endObject();
  EXPECT_EQ(empty.take(), "{}");
}

TEST(JSONWriterTest, TextTableKeysInByteOrder) {
  EXPECT_EQ(encodeTextTable({}), "{}");
  EXPECT_EQ(encodeTextTable({{"platform", "openwrt"},
                             {"client_version", "0.5.6"},
                             {"oem_voucher", ""},
                             {"installation_id", "x<y"}}),
            R"({"client_version":"0.5.6","installation_id":"x\u003cy","oem_voucher":"","platform":"openwrt"})");
  // Byte order: upper case before lower case, and non-ASCII after both.
  EXPECT_EQ(encodeTextTable({{"b", "1"}, {"\xc3\xa9", "2"}, {"B", "3"}, {"a", "4"}}),
            "{\"B\":\"3\",\"a\":\"4\",\"b\":\"1\",\"\xc3\xa9\":\"2\"}");
}

namespace {

const auto byText = rowsNamedBy([](const std::string& s) { return s; });

const std::string kWrittenTexts[] = {"", "a\"b\\c", "<>&", "\u2028\u2029", "中文", std::string("\x00\x1f", 2), "\t\n"};

class JSONWriterRoundTrip : public ::testing::TestWithParam<std::string> {};

TEST_P(JSONWriterRoundTrip, WrittenTextsReadBackUnchanged) {
  const std::string& s = GetParam();
  std::string out;
  appendJSONString(out, s);
  auto doc = JSONDocument::parse(out);
  ASSERT_TRUE(doc.has_value()) << out << ": " << doc.error().message();
  std::string back = "unset";
  ASSERT_TRUE(decodeText(doc->root(), "text", back).has_value());
  EXPECT_EQ(back, s);
}

INSTANTIATE_TEST_SUITE_P(Rows, JSONWriterRoundTrip, ::testing::ValuesIn(kWrittenTexts), byText);

}  // namespace

// ---- reader ----------------------------------------------------------------

namespace {

struct Relay {
  std::string name, addr;
};

struct Answer {
  std::string deviceID;
  std::string note;
  Timestamp at;
  std::vector<Relay> relays;
};

Result<void> decodeRelay(json_object* v, Relay& r) {
  return decodeObject(v, "RelayConfiguration",
                      {textField("relay_node", "relay_node", r.name), textField("server_addr", "server_addr", r.addr)});
}

// A record with the four kinds of field the agent reads: two texts (one whose
// name differs from another key only by case), a time and an array.
Result<Answer> decodeAnswer(std::string_view input, bool strict = false) {
  auto doc = JSONDocument::parse(input);
  if (!doc) return fail(doc.error());
  Answer a;
  auto relays = [&](json_object* v) {
    return decodeArray(v, "relays", [&](json_object* item) -> Result<void> {
      Relay relay;
      if (auto rr = decodeRelay(item, relay); !rr) return rr;
      a.relays.push_back(relay);
      return {};
    });
  };
  auto r = decodeObject(doc->root(), "answer",
                        {textField("device_id", "device_id", a.deviceID), textField("Device_ID", "Device_ID", a.note),
                         timeField("at", "at", a.at), {"relays", relays}},
                        strict);
  if (!r) return fail(r.error());
  return a;
}

}  // namespace

namespace {

// An answer and the device id decoded from it.
struct DecodeCase {
  std::string in;
  std::string deviceID;
};

class JSONReaderDecodes : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(JSONReaderDecodes, DeviceID) {
  const DecodeCase& c = GetParam();
  auto a = decodeAnswer(c.in);
  ASSERT_TRUE(a.has_value()) << c.in << ": " << a.error().message();
  EXPECT_EQ(a->deviceID, c.deviceID) << c.in;
}

const auto byAnswer = rowsNamedBy([](const auto& c) { return c.in; });

const DecodeCase kFirstValues[] = {
    {R"({"device_id":"x"})", "x"},
    {R"(  {"device_id" : "x"}  )", "x"},
    {R"({"device_id":"x"}garbage)", "x"},
    {R"({"device_id":"x"}{"device_id":"y"})", "x"},
    {R"({"device_id":"x"})" "\n", "x"},
    {std::string(R"({"device_id":"x"})") + std::string("\0\xff", 2), "x"},
    {R"({"device_id":"x"}})", "x"},
    {"null", ""},
    {"null trailing", ""},
    {"{}", ""},
};

INSTANTIATE_TEST_SUITE_P(ParseReadsOnlyTheFirstValue, JSONReaderDecodes, ::testing::ValuesIn(kFirstValues),
                         byAnswer);

}  // namespace

namespace {

// An answer and the words its decode fails with.
struct FailureCase {
  std::string in, message;
};

class JSONReaderFails : public ::testing::TestWithParam<FailureCase> {};

TEST_P(JSONReaderFails, WithItsReason) {
  const FailureCase& c = GetParam();
  auto a = decodeAnswer(c.in);
  ASSERT_FALSE(a.has_value()) << "accepted: " << c.in;
  EXPECT_EQ(a.error().message(), c.message) << c.in;
}

const FailureCase kBadInputs[] = {
    {"", "unexpected end of JSON input"},
    {"   ", "unexpected end of JSON input"},
    {"\n", "unexpected end of JSON input"},
    {R"({"device_id":)", "unexpected end of JSON input"},
    {R"({"device_id":"x")", "unexpected end of JSON input"},
    {R"({"device_id":"x)", "unexpected end of JSON input"},
    {R"({"relays":[{"relay_node":"a"},)", "unexpected end of JSON input"},
    {"tru", "unexpected end of JSON input"},
    {"<html>", "invalid JSON: unexpected character"},
    {"{'device_id':'x'}", "invalid JSON: unexpected character"},
    {R"({"device_id":"x",})", "invalid JSON: unexpected character"},
    {R"({"device_id" "x"})", "invalid JSON: object property name separator ':' expected"},
    {"{\"device_id\":\"a\x01z\"}", "invalid JSON: control character in string"},
    {"{\"device_id\":\"a\tz\"}", "invalid JSON: control character in string"},
    {R"({"at":NaN})", "invalid JSON: unexpected character"},
    {R"({"at":-Infinity})", "invalid JSON: malformed number"},
    {R"({"at":1.})", "invalid JSON: malformed number"},
    {R"({"at":00})", "invalid JSON: malformed number"},
    {R"({"at":-01})", "invalid JSON: malformed number"},
    {R"({"at":TRUE})", "invalid JSON: boolean expected"},
    {"\xef\xbb\xbf{}", "invalid JSON: unexpected character"},
    {std::string("{\"device_id\":\0}", 15), "invalid JSON: unexpected character"},
    {"/* comment */ {}", "invalid JSON: unexpected character"},
};

INSTANTIATE_TEST_SUITE_P(ParseReportsTruncatedAndInvalidInput, JSONReaderFails, ::testing::ValuesIn(kBadInputs),
                         byAnswer);

}  // namespace

namespace {

const std::string kTopLevelScalars[] = {"12", "-1.5e3", "0", "true", "false", "\"text\"", "[1,2]", "12 ", "12]"};

class JSONReaderScalar : public ::testing::TestWithParam<std::string> {};

TEST_P(JSONReaderScalar, TopLevelScalarsParse) {
  const std::string& s = GetParam();
  auto doc = JSONDocument::parse(s);
  ASSERT_TRUE(doc.has_value()) << s << ": " << doc.error().message();
  EXPECT_NE(doc->root(), nullptr) << s;
}

INSTANTIATE_TEST_SUITE_P(Rows, JSONReaderScalar, ::testing::ValuesIn(kTopLevelScalars), byText);

}  // namespace

TEST(JSONReaderTest, ATopLevelScalarDecodesIntoNoRecord) {
  auto a = decodeAnswer("12");
  ASSERT_FALSE(a.has_value());
  EXPECT_EQ(a.error().message(), "json: cannot decode number into answer (object expected)");
}

TEST(JSONReaderTest, KeysMatchExactlyFirstThenIgnoringCase) {
  auto a = decodeAnswer(R"({"DEVICE_ID":"upper","Device_ID":"exact","device_id":"lower","dEvIcE_iD":"mixed"})");
  ASSERT_TRUE(a.has_value()) << a.error().message();
  // "DEVICE_ID" and "dEvIcE_iD" match no field exactly and fall to the first
  // field in list order; members are applied in input order, last one wins.
  EXPECT_EQ(a->deviceID, "mixed");
  EXPECT_EQ(a->note, "exact");

  auto b = decodeAnswer(R"({"RELAYS":[{"Relay_Node":"a","SERVER_ADDR":"h:1"}],"At":"2026-01-01T00:00:00Z"})");
  ASSERT_TRUE(b.has_value()) << b.error().message();
  ASSERT_EQ(b->relays.size(), 1u);
  EXPECT_EQ(b->relays[0].name, "a");
  EXPECT_EQ(b->relays[0].addr, "h:1");
  EXPECT_EQ(b->at.unixSeconds, 1767225600);
}

TEST(JSONReaderTest, NullAndMissingLeaveFieldsEmpty) {
  auto a = decodeAnswer(R"({"device_id":null,"at":null,"relays":[null,{"relay_node":null}],"other":{"x":[1]}})");
  ASSERT_TRUE(a.has_value()) << a.error().message();
  EXPECT_EQ(a->deviceID, "");
  EXPECT_TRUE(a->at.isZero());
  ASSERT_EQ(a->relays.size(), 2u);
  EXPECT_EQ(a->relays[0].name, "");
  EXPECT_EQ(a->relays[1].name, "");

  auto b = decodeAnswer(R"({"relays":null})");
  ASSERT_TRUE(b.has_value());
  EXPECT_TRUE(b->relays.empty());
}

namespace {

const FailureCase kWrongTypes[] = {
    {R"("text")", "json: cannot decode string into answer (object expected)"},
    {R"([])", "json: cannot decode array into answer (object expected)"},
    {R"({"device_id":12})", "json: cannot decode number into device_id (text expected)"},
    {R"({"device_id":1.5})", "json: cannot decode number into device_id (text expected)"},
    {R"({"device_id":true})", "json: cannot decode bool into device_id (text expected)"},
    {R"({"device_id":{}})", "json: cannot decode object into device_id (text expected)"},
    {R"({"device_id":["x"]})", "json: cannot decode array into device_id (text expected)"},
    {R"({"relays":{}})", "json: cannot decode object into relays (array expected)"},
    {R"({"relays":"a"})", "json: cannot decode string into relays (array expected)"},
    {R"({"relays":[1]})", "json: cannot decode number into RelayConfiguration (object expected)"},
    {R"({"relays":[{"relay_node":false}]})", "json: cannot decode bool into relay_node (text expected)"},
    {R"({"at":0})", "json: cannot decode number into at (time text expected)"},
    {R"({"at":"2026-01-01 00:00:00Z"})", R"(parsing time "2026-01-01 00:00:00Z": not an RFC 3339 date-time)"},
    {R"({"at":"2026-02-30T00:00:00Z"})", R"(parsing time "2026-02-30T00:00:00Z": day out of range)"},
    {R"({"device_id":"ok","at":"yesterday"})", R"(parsing time "yesterday": not an RFC 3339 date-time)"},
};

INSTANTIATE_TEST_SUITE_P(WrongTypesFailTheWholeDecode, JSONReaderFails, ::testing::ValuesIn(kWrongTypes),
                         byAnswer);

}  // namespace

TEST(JSONReaderTest, TimesKeepTheirOffset) {
  auto a = decodeAnswer(R"({"at":"2027-01-01T00:00:00.5+08:00"})");
  ASSERT_TRUE(a.has_value()) << a.error().message();
  EXPECT_EQ(a->at.offsetSeconds, 8 * 3600);
  EXPECT_EQ(a->at.nanos, 500000000);
  EXPECT_EQ(formatRFC3339(a->at), "2027-01-01T00:00:00.5+08:00");
}

TEST(JSONReaderTest, UnknownKeysIgnoredOrRejected) {
  const std::string input = R"({"device_id":"x","extra":1})";
  auto lenient = decodeAnswer(input);
  ASSERT_TRUE(lenient.has_value());
  EXPECT_EQ(lenient->deviceID, "x");

  auto strict = decodeAnswer(input, true);
  ASSERT_FALSE(strict.has_value());
  EXPECT_EQ(strict.error().message(), R"(json: unknown field "extra")");

  // Case-insensitive matches are known keys, not unknown ones.
  EXPECT_TRUE(decodeAnswer(R"({"DEVICE_ID":"x","AT":null})", true).has_value());
}

namespace {

const DecodeCase kEscapedTexts[] = {
    {R"({"device_id":"\u003c\u00e9\n\"\\\/"})", "<\u00e9\n\"\\/"},
    {R"({"device_id":"\ud83d\ude00"})", "\U0001F600"},
    {R"({"device_id":"\ud800"})", "\ufffd"},
    {R"({"device_id":"a\u0000b"})", std::string("a\0b", 3)},
    {"{\"device_id\":\"a\xffz\"}", "a\ufffdz"},
    {"{\"device_id\":\"中文\"}", "中文"},
};

INSTANTIATE_TEST_SUITE_P(TextsAreDecodedFromEscapes, JSONReaderDecodes, ::testing::ValuesIn(kEscapedTexts),
                         byAnswer);

}  // namespace

TEST(JSONReaderTest, DocumentsMoveOwnership) {
  auto parsed = JSONDocument::parse(R"({"a":1})");
  ASSERT_TRUE(parsed.has_value());
  JSONDocument moved = std::move(*parsed);
  ASSERT_NE(moved.root(), nullptr);
  EXPECT_EQ(parsed->root(), nullptr);
  JSONDocument other;
  other = std::move(moved);
  EXPECT_EQ(moved.root(), nullptr);
  EXPECT_TRUE(json_object_is_type(other.root(), json_type_object));
}

namespace {

struct ScanCase {
  std::string input;
  bool complete;
  size_t end;  // when complete
};

const std::vector<ScanCase> kScans = {
    {R"({"a":"}","b":[1,{"c":"\"]"}]} tail)", true, 29},
    {R"(  ["x\\", "]"]  )", true, 14},
    {R"("text\"still" rest)", true, 13},
    {"123 ", true, 3},
    {"true,", true, 4},
    {"123", false, 0},  // a number may go on: only the end of the input ends it
    {R"({"a":[1,2)", false, 0},
    {R"("open)", false, 0},
    {"} not json", true, 1},
};

class JsonScannerEnd : public ::testing::TestWithParam<ScanCase> {};

TEST_P(JsonScannerEnd, FindsTheEndOfTheFirstValueInAnyChunking) {
  const ScanCase& c = GetParam();
  for (size_t chunk : {size_t{1}, size_t{3}, c.input.size()}) {
    JsonScanner scan;
    bool done = false;
    for (size_t i = 0; i < c.input.size(); i += chunk) done = scan.feed(std::string_view(c.input).substr(i, chunk));
    EXPECT_EQ(done, c.complete) << c.input << " chunk " << chunk;
    if (c.complete) EXPECT_EQ(scan.end(), c.end) << c.input << " chunk " << chunk;
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, JsonScannerEnd, ::testing::ValuesIn(kScans),
                         rowsNamedBy([](const ScanCase& c) { return c.input; }));

}  // namespace

namespace {

// A 2 MiB body: `head`, then `item` again and again, then `tail`.
struct HostileCase {
  std::string head, item, tail;
};

std::string filled(const HostileCase& c) {
  std::string s = c.head;
  while (s.size() + c.item.size() + c.tail.size() < 2 * 1024 * 1024) {
    if (s.back() != '[' && s.back() != '{') s += ',';
    s += c.item;
  }
  return s + c.tail;
}

const HostileCase kHostile[] = {
    {R"({"relay_configs":[)", "{}", "]}"},
    {R"({"x":[)", "[]", "]}"},
    {R"({"x":[)", "1", "]}"},
    {"{", R"("k":1)", "}"},
};

class JSONDocumentHostile : public ::testing::TestWithParam<HostileCase> {};

TEST_P(JSONDocumentHostile, RefusesTreesFarLargerThanTheirBytes) {
  const std::string body = filled(GetParam());
  auto doc = JSONDocument::parse(body);
  ASSERT_FALSE(doc.has_value()) << body.substr(0, 40);
  EXPECT_EQ(doc.error().message(), "invalid JSON: more values than an answer holds");
}

INSTANTIATE_TEST_SUITE_P(Rows, JSONDocumentHostile, ::testing::ValuesIn(kHostile),
                         rowsNamedBy([](const HostileCase& c) { return c.head + c.item; }));

}  // namespace

TEST(JSONDocumentParse, OrdinaryAnswersAreFarBelowTheBound) {
  // Ordinary answers, unknown members included, are far below the bound.
  std::string many = "{";
  for (int i = 0; i < 500; ++i) many += (i ? "," : "") + std::string(R"("k)") + std::to_string(i) + R"(":{"a":[1,2]})";
  many += "}";
  EXPECT_TRUE(JSONDocument::parse(many).has_value());
}
