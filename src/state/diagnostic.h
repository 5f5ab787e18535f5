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

// True when `stage` is a known stage and allows `code`.
bool stageAllows(std::string_view stage, std::string_view code);

// The stored record; the open error unchanged, else "local diagnostic is invalid".
Result<LocalDiagnostic> readLocalDiagnostic(const std::string& path);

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
  void record(std::string_view stage, const std::string& code) const;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace tavrin
