// The local status file and the plan summary.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"
#include "base/time_util.h"

namespace tavrin {

struct PlanStatus {
  std::string productCode;  // product_code
  std::string productName;  // product_name
  std::string status;       // status
  Timestamp startsAt;       // starts_at
  Timestamp expiresAt;      // expires_at
  bool operator==(const PlanStatus&) const = default;
};

// The file's record. Its "online" is true in every record written, so it is
// no member here.
struct LocalStatus {
  std::string deviceID;            // device_id
  std::optional<PlanStatus> plan;  // plan, left out when absent
  Timestamp updatedAt;             // updated_at
};

// The file's bytes: compact JSON and one line feed.
std::string encodeLocalStatus(const LocalStatus& s);

// The local status file at one path; a blank path turns it off.
class StatusFile {
 public:
  explicit StatusFile(std::string path) : path_(std::move(path)) {}

  // Rewrites the file: the device is online, with this plan, as of now.
  Result<void> writeLocalStatus(const std::string& deviceID, const std::optional<PlanStatus>& plan) const;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace tavrin
