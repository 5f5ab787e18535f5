// The structured diagnostic record: the fixed vocabulary of stages and the
// codes each allows, and the one small file that holds the latest record.
// Which code a failure gets is decided by the control-plane layer
// (controlplane/failures.cpp).
#include "state/diagnostic.h"

#include <algorithm>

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

constexpr std::string_view kActivationCodes[] = {"activation_failed",
                                                 "device_quota_exceeded",
                                                 "device_record_limit_exceeded",
                                                 "invalid_oem_voucher",
                                                 "internal_error",
                                                 kNetworkUnreachableCode,
                                                 kDNSResolutionFailedCode,
                                                 kTLSVerificationFailedCode};
constexpr std::string_view kIPReportCodes[] = {"ip_report_failed", kNetworkUnreachableCode, kDNSResolutionFailedCode,
                                               kTLSVerificationFailedCode};
constexpr std::string_view kFetchCodes[] = {"configuration_fetch_failed", kConfigurationInvalidCode,
                                            kNetworkUnreachableCode, kDNSResolutionFailedCode,
                                            kTLSVerificationFailedCode};
constexpr std::string_view kTunnelStartCodes[] = {"tunnel_start_failed"};
constexpr std::string_view kTunnelRuntimeCodes[] = {"tunnel_exited"};

// The one table of stages: each one's text, its own failure code and every
// code it allows.
constexpr DiagnosticStageInfo kStages[] = {
    {DiagnosticStage::agentActivation, "agent_activation", kActivationCodes[0], kActivationCodes},
    {DiagnosticStage::ipReport, "first_ip_report", kIPReportCodes[0], kIPReportCodes},
    {DiagnosticStage::configurationFetch, "configuration_fetch", kFetchCodes[0], kFetchCodes},
    {DiagnosticStage::tunnelStart, "tunnel_start", kTunnelStartCodes[0], kTunnelStartCodes},
    {DiagnosticStage::tunnelRuntime, "tunnel_runtime", kTunnelRuntimeCodes[0], kTunnelRuntimeCodes},
};

constexpr bool tableFollowsEnumeration() {
  for (size_t i = 0; i < std::size(kStages); ++i) {
    if (static_cast<size_t>(kStages[i].stage) != i) return false;
  }
  return true;
}
static_assert(tableFollowsEnumeration(), "kStages lists the stages in the enumeration's order");

Error invalidDiagnostic() { return Error::make("local diagnostic is invalid"); }

Result<LocalDiagnostic> decodeLocalDiagnostic(std::string_view data) {
  auto doc = JSONDocument::parse(data);
  if (!doc) return fail(doc.error());
  LocalDiagnostic d{};
  std::string stage;
  auto decoded = decodeObject(doc->root(), "local diagnostic",
                              {textField("event_id", "local diagnostic event_id", d.eventID),
                               textField("stage", "local diagnostic stage", stage),
                               textField("error_code", "local diagnostic error_code", d.errorCode),
                               timeField("occurred_at", "local diagnostic occurred_at", d.occurredAt)},
                              /*rejectUnknownKeys=*/true);
  if (!decoded) return fail(decoded.error());
  auto known = parseDiagnosticStage(stage);
  if (!known) return fail(invalidDiagnostic());
  d.stage = *known;
  return d;
}

}  // namespace

const DiagnosticStageInfo& stageInfo(DiagnosticStage stage) { return kStages[static_cast<size_t>(stage)]; }

std::optional<DiagnosticStage> parseDiagnosticStage(std::string_view text) {
  for (const DiagnosticStageInfo& s : kStages) {
    if (s.text == text) return s.stage;
  }
  return std::nullopt;
}

bool stageAllows(DiagnosticStage stage, std::string_view code) {
  const auto codes = stageInfo(stage).codes;
  return std::find(codes.begin(), codes.end(), code) != codes.end();
}

Result<LocalDiagnostic> readLocalDiagnostic(const std::string& path) { return readLocalDiagnostic(path, nullptr); }

Result<LocalDiagnostic> readLocalDiagnostic(const std::string& path, std::string* bytes) {
  auto data = platform::readStateFile(path, kDiagnosticReadLimit);
  if (!data) {
    // The open error goes back as it is so callers can tell a missing file.
    if (data.error().stage == platform::ReadStage::open) return fail(data.error().error);
    return fail(invalidDiagnostic());
  }
  auto d = decodeLocalDiagnostic(*data);
  if (!d || !isAcceptedUUIDText(d->eventID) || !stageAllows(d->stage, d->errorCode) || d->occurredAt.isZero()) {
    return fail(invalidDiagnostic());
  }
  if (bytes) *bytes = std::move(*data);
  return d;
}

Result<bool> removeLocalDiagnosticIfUnchanged(const std::string& path, std::string_view bytes) {
  // Every record is written whole through a rename, so what is there now is
  // either the record that was read or another one entirely.
  auto now = platform::readStateFile(path, kDiagnosticReadLimit);
  if (!now && now.error().stage == platform::ReadStage::open && now.error().error.notExist()) return true;
  if (now && *now != bytes) return false;
  if (auto removed = platform::removeFile(path); !removed) {
    if (removed.error().notExist()) return true;
    return fail(removed.error());
  }
  return true;
}

std::string encodeLocalDiagnostic(const LocalDiagnostic& d) {
  JSONWriter w;
  w.beginObject()
      .field("event_id", d.eventID)
      .field("stage", stageText(d.stage))
      .field("error_code", d.errorCode)
      .field("occurred_at", d.occurredAt)
      .endObject();
  std::string out = w.take();
  out.push_back('\n');
  return out;
}

void DiagnosticStore::record(DiagnosticStage stage, std::string_view code) const {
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
      .stage = stage,
      .errorCode = std::string(code),
      .occurredAt = Timestamp::nowUTC(),
  };
  if (auto w = writePrivate(path_, encodeLocalDiagnostic(d)); !w) {
    logWarn("write structured diagnostic failed", {attr("error", w.error())});
  }
}

}  // namespace tavrin
