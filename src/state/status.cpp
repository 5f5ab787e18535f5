// The local status file: what local software may know about the agent's
// standing with the control plane. Nothing sensitive goes in here.
#include "state/status.h"

#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/text.h"
#include "core/agent.h"
#include "state/private_file.h"

namespace tavrin {

Result<void> decodePlanStatus(json_object* v, planStatus& out) {
  return decodeObject(v, "plan", {"product_code", "product_name", "status", "starts_at", "expires_at"},
                      [&](size_t i, json_object* f) -> Result<void> {
                        switch (i) {
                          case 0: return decodeText(f, "plan.product_code", out.ProductCode);
                          case 1: return decodeText(f, "plan.product_name", out.ProductName);
                          case 2: return decodeText(f, "plan.status", out.Status);
                          case 3: return decodeTime(f, "plan.starts_at", out.StartsAt);
                          default: return decodeTime(f, "plan.expires_at", out.ExpiresAt);
                        }
                      });
}

std::string encodeLocalStatus(const localStatus& s) {
  JSONWriter w;
  w.beginObject();
  w.field("device_id", s.DeviceID);
  w.field("online", s.Online);
  if (s.Plan) {
    const planStatus& p = *s.Plan;
    w.key("plan").beginObject();
    w.field("product_code", p.ProductCode);
    w.field("product_name", p.ProductName);
    w.field("status", p.Status);
    w.field("starts_at", p.StartsAt);
    w.field("expires_at", p.ExpiresAt);
    w.endObject();
  }
  w.field("updated_at", s.UpdatedAt);
  w.endObject();
  std::string out = w.take();
  out += '\n';
  return out;
}

Result<void> agent::writeLocalStatus(const std::optional<planStatus>& plan) const {
  // A blank path turns the status file off.
  if (isBlank(statusPath)) return {};
  const localStatus s{.DeviceID = deviceID, .Online = true, .Plan = plan, .UpdatedAt = Timestamp::nowUTC()};
  return writePrivate(statusPath, encodeLocalStatus(s));
}

}  // namespace tavrin
