// Request conventions shared by every control-plane call.
#include <utility>

#include "controlplane/control_plane.h"

namespace tavrin {

namespace {

// Both as credentials; setting them replaces, never duplicates.
void authorize(HttpRequest& req, const std::string& deviceToken, const std::string& deviceID) {
  req.setCredentialHeader("Authorization", "Bearer " + deviceToken);
  if (!deviceID.empty()) req.setCredentialHeader("X-TAVRIN-Device-ID", deviceID);
}

}  // namespace

HttpRequest ControlPlane::newControlPlaneRequest(std::string method, std::string_view path,
                                                 std::optional<std::string> jsonBody) const {
  HttpRequest req;
  req.method = std::move(method);
  req.url = baseURL_;
  req.url.append(path);
  const bool hasBody = jsonBody.has_value();
  req.body = std::move(jsonBody);
  authorize(req, deviceToken_, device_.id());
  if (hasBody) req.setHeader("Content-Type", "application/json");
  return req;
}

}  // namespace tavrin
