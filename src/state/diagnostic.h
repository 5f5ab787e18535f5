// The structured diagnostic record.
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time_util.h"

namespace tavrin {

struct localDiagnostic {
  std::string EventID;    // event_id
  std::string Stage;      // stage
  std::string ErrorCode;  // error_code
  Timestamp OccurredAt;   // occurred_at
};

// Each stage with the error codes allowed for it.
const std::map<std::string, std::set<std::string>, std::less<>>& diagnosticStages();

std::string diagnosticErrorCode(std::string_view stage, std::string_view fallbackCode, const Error* err);

// The stored record; the open error unchanged, else "local diagnostic is invalid".
Result<localDiagnostic> readLocalDiagnostic(const std::string& path);

// Compact JSON and one line feed.
std::string encodeLocalDiagnostic(const localDiagnostic& d);

}  // namespace tavrin
