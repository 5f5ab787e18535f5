// The structured diagnostic record: classification of onboarding failures
// into a fixed vocabulary, and the one small file that holds the latest one.
#include "state/diagnostic.h"

#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/log.h"
#include "base/text.h"
#include "base/uuid.h"
#include "platform/platform.h"
#include "state/private_file.h"

namespace tavrin {

namespace {

// Reading stops here: the record is tiny, and a file that does not close its
// object within this many bytes is not one the agent wrote.
constexpr size_t kDiagnosticReadLimit = 16384;

using StageTable = std::map<std::string, std::set<std::string>, std::less<>>;

StageTable buildDiagnosticStages() {
  return {
      {"agent_activation",
       {"activation_failed", "device_quota_exceeded", "device_record_limit_exceeded", "invalid_oem_voucher",
        "internal_error", "network_unreachable", "dns_resolution_failed", "tls_verification_failed"}},
      {"first_ip_report",
       {"ip_report_failed", "network_unreachable", "dns_resolution_failed", "tls_verification_failed"}},
      {"configuration_fetch",
       {"configuration_fetch_failed", "configuration_invalid", "network_unreachable", "dns_resolution_failed",
        "tls_verification_failed"}},
      {"tunnel_start", {"tunnel_start_failed"}},
      {"tunnel_runtime", {"tunnel_exited"}},
  };
}

bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// 8-4-4-4-12 hexadecimal digits, either case, version and variant unchecked.
bool isHyphenatedUUID(std::string_view s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); i++) {
    const bool hyphenPlace = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphenPlace ? s[i] != '-' : !isHexDigit(s[i])) return false;
  }
  return true;
}

// The UUID texts other local software may have written: plain, "urn:uuid:",
// enclosed in any two characters (braces in practice), or bare 32 digits.
bool isAcceptedUUIDText(std::string_view s) {
  switch (s.size()) {
    case 36:
      return isHyphenatedUUID(s);
    case 45:
      return equalFoldASCII(s.substr(0, 9), "urn:uuid:") && isHyphenatedUUID(s.substr(9));
    case 38:
      return isHyphenatedUUID(s.substr(1, 36));
    case 32:
      for (char c : s) {
        if (!isHexDigit(c)) return false;
      }
      return true;
    default:
      return false;
  }
}

Error invalidDiagnostic() { return Error::make("local diagnostic is invalid"); }

Result<LocalDiagnostic> decodeLocalDiagnostic(std::string_view data) {
  auto doc = JSONDocument::parse(data);
  if (!doc) return fail(doc.error());
  LocalDiagnostic d;
  auto decoded = decodeObject(doc->root(), "local diagnostic",
                              {textField("event_id", "local diagnostic event_id", d.eventID),
                               textField("stage", "local diagnostic stage", d.stage),
                               textField("error_code", "local diagnostic error_code", d.errorCode),
                               timeField("occurred_at", "local diagnostic occurred_at", d.occurredAt)},
                              /*rejectUnknownKeys=*/true);
  if (!decoded) return fail(decoded.error());
  return d;
}

}  // namespace

const std::map<std::string, std::set<std::string>, std::less<>>& diagnosticStages() {
  static const StageTable stages = buildDiagnosticStages();
  return stages;
}

namespace {
// Built with the other start-up tables, before main runs; the function-local
// table above keeps any earlier user safe from initialisation order.
[[maybe_unused]] const auto& kDiagnosticStagesBuilt = diagnosticStages();
}  // namespace

bool stageAllows(std::string_view stage, std::string_view code) {
  const auto& stages = diagnosticStages();
  auto it = stages.find(stage);
  return it != stages.end() && it->second.contains(std::string(code));
}

Result<LocalDiagnostic> readLocalDiagnostic(const std::string& path) {
  platform::ReadStage failedAt = platform::ReadStage::open;
  auto data = platform::readFile(path, kDiagnosticReadLimit, &failedAt);
  if (!data) {
    // The open error goes back as it is so callers can tell a missing file.
    if (failedAt == platform::ReadStage::open) return fail(data.error());
    return fail(invalidDiagnostic());
  }
  auto d = decodeLocalDiagnostic(*data);
  if (!d || !isAcceptedUUIDText(d->eventID) || !stageAllows(d->stage, d->errorCode) || d->occurredAt.isZero()) {
    return fail(invalidDiagnostic());
  }
  return d;
}

std::string encodeLocalDiagnostic(const LocalDiagnostic& d) {
  JSONWriter w;
  w.beginObject()
      .field("event_id", d.eventID)
      .field("stage", d.stage)
      .field("error_code", d.errorCode)
      .field("occurred_at", d.occurredAt)
      .endObject();
  std::string out = w.take();
  out.push_back('\n');
  return out;
}

void DiagnosticStore::record(std::string_view stage, const std::string& code) const {
  if (isBlank(path_)) return;
  if (!stageAllows(stage, code)) return;

  if (auto stored = readLocalDiagnostic(path_); stored && stored->stage == stage && stored->errorCode == code) {
    return;
  }

  auto eventID = platform::newUUIDv4();
  if (!eventID) {
    // No id can be drawn: better no record than one with a made-up id.
    logWarn("write structured diagnostic failed", {attr("error", eventID.error())});
    return;
  }
  LocalDiagnostic d{
      .eventID = std::move(*eventID),
      .stage = std::string(stage),
      .errorCode = code,
      .occurredAt = Timestamp::nowUTC(),
  };
  if (auto w = writePrivate(path_, encodeLocalDiagnostic(d)); !w) {
    logWarn("write structured diagnostic failed", {attr("error", w.error())});
  }
}

}  // namespace tavrin
