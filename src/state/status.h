// The local status file and the plan summary.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"
#include "base/time_util.h"

struct json_object;

namespace tavrin {

struct planStatus {
  std::string ProductCode;  // product_code
  std::string ProductName;  // product_name
  std::string Status;       // status
  Timestamp StartsAt;       // starts_at
  Timestamp ExpiresAt;      // expires_at
  bool operator==(const planStatus&) const = default;
};

struct localStatus {
  std::string DeviceID;            // device_id
  bool Online = true;              // online
  std::optional<planStatus> Plan;  // plan, left out when absent
  Timestamp UpdatedAt;             // updated_at
};

// Reads a plan object (the configuration answer's "plan").
Result<void> decodePlanStatus(json_object* v, planStatus& out);
// The file's bytes: compact JSON and one line feed.
std::string encodeLocalStatus(const localStatus& s);

}  // namespace tavrin
