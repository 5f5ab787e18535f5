// The structured diagnostic record.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time_util.h"

namespace tavrin {

// The onboarding stages a failure is recorded at. A failure of any address
// report, not only the first, is recorded at ipReport; its stored text is
// "first_ip_report" all the same.
enum class DiagnosticStage { agentActivation, ipReport, configurationFetch, tunnelStart, tunnelRuntime };

// The codes of a failed exchange, allowed at every stage that makes one.
inline constexpr std::string_view kNetworkUnreachableCode = "network_unreachable";
inline constexpr std::string_view kDNSResolutionFailedCode = "dns_resolution_failed";
inline constexpr std::string_view kTLSVerificationFailedCode = "tls_verification_failed";
// The code of a relay list the control plane sent that cannot be used.
inline constexpr std::string_view kConfigurationInvalidCode = "configuration_invalid";

// One stage of the fixed vocabulary.
struct DiagnosticStageInfo {
  DiagnosticStage stage;
  std::string_view text;                    // as stored and sent: "agent_activation"
  std::string_view failure;                 // the stage's own code, when no finer one applies
  std::span<const std::string_view> codes;  // every code allowed at the stage, `failure` first
};

const DiagnosticStageInfo& stageInfo(DiagnosticStage stage);
inline std::string_view stageText(DiagnosticStage stage) { return stageInfo(stage).text; }
// The stage a stored or sent text names, exactly; none for any other text.
std::optional<DiagnosticStage> parseDiagnosticStage(std::string_view text);

// True when `stage` allows `code`.
bool stageAllows(DiagnosticStage stage, std::string_view code);

struct LocalDiagnostic {
  std::string eventID;     // event_id
  DiagnosticStage stage;   // stage
  std::string errorCode;   // error_code
  Timestamp occurredAt;    // occurred_at
};

// The stored record; the open error unchanged, else "local diagnostic is invalid".
Result<LocalDiagnostic> readLocalDiagnostic(const std::string& path);
// The same, with the bytes it was read from (`bytes`, when given).
Result<LocalDiagnostic> readLocalDiagnostic(const std::string& path, std::string* bytes);

// Removes the diagnostic file only while it still holds `bytes`, the record
// that was read and sent: false, and the file kept, when it holds another
// (newer) one by now. A file that is gone is removed already (true); one
// that cannot be read as a record is removed as before.
Result<bool> removeLocalDiagnosticIfUnchanged(const std::string& path, std::string_view bytes);

// Compact JSON and one line feed.
std::string encodeLocalDiagnostic(const LocalDiagnostic& d);

// The diagnostic file at one path; a blank path turns it off.
class DiagnosticStore {
 public:
  explicit DiagnosticStore(std::string path) : path_(std::move(path)) {}

  // Stores a new record for `stage` and `code`, unless the stage does not
  // allow the code, or the stored record already names both (a repetition
  // keeps the first occurrence's event id and time). A failure to store is
  // logged, never returned: it must not change what the caller does next.
  void record(DiagnosticStage stage, std::string_view code) const;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace tavrin
