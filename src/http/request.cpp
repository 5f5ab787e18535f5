// Request conventions shared by every control-plane call.
#include <utility>

#include "core/agent.h"
#include "http/client.h"

namespace tavrin {

std::string canonicalHeaderName(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    } else if (!upper && c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
    upper = c == '-';
  }
  return out;
}

void HttpRequest::setHeader(std::string_view name, std::string value) {
  std::string canonical = canonicalHeaderName(name);
  bool replaced = false;
  for (auto it = headers.begin(); it != headers.end();) {
    if (it->first != canonical) {
      ++it;
    } else if (!replaced) {
      it->second = std::move(value);
      replaced = true;
      ++it;
    } else {
      it = headers.erase(it);
    }
  }
  if (!replaced) headers.emplace_back(std::move(canonical), std::move(value));
}

void Agent::authorizeRequest(HttpRequest& req) const {
  req.setHeader("Authorization", "Bearer " + deviceToken);
  if (!deviceID.empty()) req.setHeader("X-TAVRIN-Device-ID", deviceID);
}

HttpRequest Agent::newControlPlaneRequest(std::string method, std::string_view path,
                                          std::optional<std::string> jsonBody) const {
  HttpRequest req;
  req.method = std::move(method);
  req.url = apiURL;
  req.url.append(path);
  const bool hasBody = jsonBody.has_value();
  req.body = std::move(jsonBody);
  authorizeRequest(req);
  if (hasBody) req.setHeader("Content-Type", "application/json");
  return req;
}

}  // namespace tavrin
