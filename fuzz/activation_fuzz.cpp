// Activation answers: the refusal body (parseActivationHTTPError) and the
// success body's record ({"device_id": text}, read as activate() reads it).
//
// The first two bytes choose the HTTP status; the rest is the body.
// Properties of a refusal:
//  - the status is kept; the code is empty or matches [a-z0-9_]{1,64};
//  - the message is valid UTF-8, at most 300 code points (plus "..." when
//    cut), with no white space at either end and none but single spaces
//    inside;
//  - for a body of the plain shape {"error":{"code":C,"message":M}} the code
//    is C trimmed and lower-cased when that matches the pattern;
//  - the error text starts with "control plane activation returned HTTP <status>"
//    and names the code when there is one.
// Of a success body: the id read is the reference tree's text (U+FFFD for
// invalid UTF-8), and the UUID check gives an answer.
#include <optional>
#include <string>

#include "base/json_reader.h"
#include "base/text.h"
#include "base/uuid.h"
#include "controlplane/activation.h"
#include "fuzz_common.h"
#include "json_model.h"

using namespace tavrin;
using fuzzref::JNode;

namespace {

bool isSpaceByte(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

void checkMessage(const std::string& m, std::string_view body) {
  FUZZ_CHECK(fuzzref::validUTF8(m), "body", body, "message", m);
  size_t points = 0;
  for (size_t i = 0; i < m.size(); ++points) {
    uint32_t c = 0;
    i += fuzzref::utf8Length(m, i, &c);
    // No white space but single ASCII spaces between words.
    FUZZ_CHECK(c == ' ' || !isUnicodeSpace(c), "body", body, "message", m);
  }
  const bool cut = m.size() >= 3 && m.ends_with("...") && points > 300;
  FUZZ_CHECK(points <= 300 || (cut && points <= 303), "body", body, "message", m);
  if (!m.empty()) {
    FUZZ_CHECK(m.front() != ' ' && m.find("  ") == std::string::npos, "body", body, "message", m);
    if (!cut) FUZZ_CHECK(m.back() != ' ', "body", body, "message", m);
  }
}

// The code the plain shape must give, or nullopt when the body is not of it.
std::optional<std::string> expectedCode(std::string_view body) {
  const fuzzref::JModel model = fuzzref::readModel(body);
  if (!model.ok || model.root.kind != JNode::Kind::object || model.root.items.size() != 1) return std::nullopt;
  const JNode& error = model.root.items[0];
  if (error.key != "error" || error.kind != JNode::Kind::object || error.items.size() != 2) return std::nullopt;
  const JNode& code = error.items[0];
  const JNode& message = error.items[1];
  if (code.key != "code" || message.key != "message" || code.kind != JNode::Kind::string ||
      message.kind != JNode::Kind::string || code.loneSurrogate) {
    return std::nullopt;
  }
  std::string c = fuzzref::replaceInvalidUTF8(code.text);
  c = std::string(trimSpace(c));
  for (char& ch : c) ch = fuzzref::asciiLower(ch);
  if (!matchesErrorCodePattern(c)) return std::string();
  return c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const int status = 100 + (data[0] << 8 | data[1]) % 500;
  const std::string_view body(reinterpret_cast<const char*>(data) + 2, size - 2);

  const ActivationHTTPError e = parseActivationHTTPError(status, body);
  FUZZ_CHECK(e.statusCode == status, "body", body);
  FUZZ_CHECK(e.code.empty() || matchesErrorCodePattern(e.code), "body", body, "code", e.code);
  checkMessage(e.message, body);
  if (auto want = expectedCode(body)) FUZZ_CHECK(e.code == *want, "body", body, "code", e.code, "want", *want);

  const std::string text = e.text();
  const std::string head = "control plane activation returned HTTP " + std::to_string(status);
  FUZZ_CHECK(text.starts_with(head), "text", text);
  if (e.code.empty()) FUZZ_CHECK(text == head, "text", text);
  if (!e.code.empty()) FUZZ_CHECK(text.starts_with(head + " (" + e.code + ")"), "text", text);
  const Error err = toError(e);
  FUZZ_CHECK(err.as<ActivationHTTPError>() != nullptr && err.message() == text, "text", text);
  (void)activationRetryDelay(err);
  (void)activationFailureAction(err);

  // The success body.
  auto doc = JSONDocument::parse(body);
  if (!doc) return 0;
  std::string id;
  auto decoded = decodeObject(doc->root(), "activation response", {textField("device_id", "device_id", id)});
  const fuzzref::JModel model = fuzzref::readModel(body);
  FUZZ_CHECK(model.ok, "body", body);
  if (!decoded) return 0;
  FUZZ_CHECK(fuzzref::validUTF8(id), "body", body, "id", id);
  if (model.root.kind == JNode::Kind::object && !fuzzref::hasLoneSurrogate(model.root)) {
    bool ambiguous = false;
    const JNode* member = fuzzref::uniqueMember(model.root, "device_id", &ambiguous);
    if (member && member->kind == JNode::Kind::string) {
      FUZZ_CHECK(id == fuzzref::replaceInvalidUTF8(member->text), "body", body, "id", id);
    } else if (!member && !ambiguous) {
      FUZZ_CHECK(id.empty(), "body", body, "id", id);
    }
  }
  if (matchesUUIDPattern(id)) FUZZ_CHECK(id.size() == 36, "id", id);
  return 0;
}
