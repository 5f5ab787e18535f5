// The local status file: what local software may know about the agent's
// standing with the control plane. Nothing sensitive goes in here.
#include "state/status.h"

#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/text.h"
#include "core/agent.h"
#include "state/private_file.h"

namespace tavrin {

Result<void> decodePlanStatus(json_object* v, PlanStatus& out) {
  return decodeObject(v, "plan", {"product_code", "product_name", "status", "starts_at", "expires_at"},
                      [&](size_t i, json_object* f) -> Result<void> {
                        switch (i) {
                          case 0: return decodeText(f, "plan.product_code", out.productCode);
                          case 1: return decodeText(f, "plan.product_name", out.productName);
                          case 2: return decodeText(f, "plan.status", out.status);
                          case 3: return decodeTime(f, "plan.starts_at", out.startsAt);
                          default: return decodeTime(f, "plan.expires_at", out.expiresAt);
                        }
                      });
}

std::string encodeLocalStatus(const LocalStatus& s) {
  JSONWriter w;
  w.beginObject();
  w.field("device_id", s.deviceID);
  w.field("online", s.online);
  if (s.plan) {
    const PlanStatus& p = *s.plan;
    w.key("plan").beginObject();
    w.field("product_code", p.productCode);
    w.field("product_name", p.productName);
    w.field("status", p.status);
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

Result<void> Agent::writeLocalStatus(const std::optional<PlanStatus>& plan) const {
  // A blank path turns the status file off.
  if (isBlank(statusPath)) return {};
  const LocalStatus s{.deviceID = deviceID, .online = true, .plan = plan, .updatedAt = Timestamp::nowUTC()};
  return writePrivate(statusPath, encodeLocalStatus(s));
}

}  // namespace tavrin
