// The one control-plane HTTP client, on libcurl.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "http/proxy.h"

namespace tavrin {

struct HttpRequest {
  std::string method;  // "GET", "POST"
  std::string url;
  std::optional<std::string> body;
  std::vector<std::pair<std::string, std::string>> headers;  // canonical names

  // Sets a header, replacing an earlier value of the same name; the name is
  // stored in canonical form ("x-tavrin-device-id" -> "X-Tavrin-Device-Id").
  void setHeader(std::string_view name, std::string value);
};

struct HttpResponse {
  int status = 0;
  std::string body;  // decoded bytes, at most the limit chosen for the status
  // Set when the status and headers arrived but reading the body then failed
  // (reset, time limit, cancellation): `body` holds what was read before.
  // Operations that only discard a body ignore it; a body that must be
  // decoded fails with it when what was read does not decode.
  std::optional<Error> bodyError;
};

// The canonical header form: first letter and every letter after a hyphen
// upper case, the others lower case.
std::string canonicalHeaderName(std::string_view name);

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // Sends the request (following redirects) within the 15-second limit and
  // reads the final response's body up to bodyLimit(status) decoded bytes;
  // the rest is never read. A failed exchange is an Error with a NetKind and
  // a message like `Post "URL": <reason>`. Cancelling `ctx` aborts it.
  virtual Result<HttpResponse> send(CancelContext& ctx, const HttpRequest& req,
                                    const std::function<size_t(int status)>& bodyLimit) = 0;
};

std::shared_ptr<HttpClient> newHTTPClient(std::optional<ParsedURL> proxy, std::string noProxy);

}  // namespace tavrin
