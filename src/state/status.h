// The local status file and the plan summary.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"
#include "base/time_util.h"

struct json_object;

namespace tavrin {

struct PlanStatus {
  std::string productCode;  // product_code
  std::string productName;  // product_name
  std::string status;       // status
  Timestamp startsAt;       // starts_at
  Timestamp expiresAt;      // expires_at
  bool operator==(const PlanStatus&) const = default;
};

struct LocalStatus {
  std::string deviceID;            // device_id
  bool online = true;              // online
  std::optional<PlanStatus> plan;  // plan, left out when absent
  Timestamp updatedAt;             // updated_at
};

// Reads a plan object (the configuration answer's "plan").
Result<void> decodePlanStatus(json_object* v, PlanStatus& out);
// The file's bytes: compact JSON and one line feed.
std::string encodeLocalStatus(const LocalStatus& s);

}  // namespace tavrin
