// The structured diagnostic record.
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time_util.h"

namespace tavrin {

struct LocalDiagnostic {
  std::string eventID;    // event_id
  std::string stage;      // stage
  std::string errorCode;  // error_code
  Timestamp occurredAt;   // occurred_at
};

// Each stage with the error codes allowed for it.
const std::map<std::string, std::set<std::string>, std::less<>>& diagnosticStages();

std::string diagnosticErrorCode(std::string_view stage, std::string_view fallbackCode, const Error* err);

// The stored record; the open error unchanged, else "local diagnostic is invalid".
Result<LocalDiagnostic> readLocalDiagnostic(const std::string& path);

// Compact JSON and one line feed.
std::string encodeLocalDiagnostic(const LocalDiagnostic& d);

}  // namespace tavrin
