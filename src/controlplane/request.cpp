// Request conventions shared by every control-plane call.
#include <utility>

#include "controlplane/control_plane.h"

namespace tavrin {

void ControlPlane::authorizeRequest(HttpRequest& req) const {
  req.setCredentialHeader("Authorization", "Bearer " + deviceToken_);
  if (!deviceID_.empty()) req.setCredentialHeader("X-TAVRIN-Device-ID", deviceID_);
}

HttpRequest ControlPlane::newControlPlaneRequest(std::string method, std::string_view path,
                                                 std::optional<std::string> jsonBody) const {
  HttpRequest req;
  req.method = std::move(method);
  req.url = baseURL_;
  req.url.append(path);
  const bool hasBody = jsonBody.has_value();
  req.body = std::move(jsonBody);
  authorizeRequest(req);
  if (hasBody) req.setHeader("Content-Type", "application/json");
  return req;
}

}  // namespace tavrin
