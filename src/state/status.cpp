// The local status file: what local software may know about the agent's
// standing with the control plane. Nothing sensitive goes in here.
#include "state/status.h"

#include "base/json_writer.h"
#include "base/text.h"
#include "state/private_file.h"

namespace tavrin {

namespace {

// The plan's texts are the control plane's, of any length; the file keeps
// this many code points of each (JSON escapes can make one six bytes), so
// it stays a few KiB.
constexpr size_t kPlanTextLimit = 256;

}  // namespace

std::string encodeLocalStatus(const LocalStatus& s) {
  JSONWriter w;
  w.beginObject();
  w.field("device_id", s.deviceID);
  w.field("online", true);
  if (s.plan) {
    const PlanStatus& p = *s.plan;
    w.key("plan").beginObject();
    w.field("product_code", cutText(p.productCode, kPlanTextLimit));
    w.field("product_name", cutText(p.productName, kPlanTextLimit));
    w.field("status", cutText(p.status, kPlanTextLimit));
    w.field("starts_at", p.startsAt);
    w.field("expires_at", p.expiresAt);
    w.endObject();
  }
  w.field("updated_at", s.updatedAt);
  w.endObject();
  std::string out = w.take();
  out += '\n';
  return out;
}

Result<void> StatusFile::writeLocalStatus(const std::string& deviceID, const std::optional<PlanStatus>& plan) const {
  if (isBlank(path_)) return {};
  const LocalStatus s{.deviceID = deviceID, .plan = plan, .updatedAt = Timestamp::nowUTC()};
  return writePrivate(path_, encodeLocalStatus(s));
}

}  // namespace tavrin
