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

struct HttpHeader {
  std::string name;  // canonical form
  std::string value;
  // A credential (a token, an identity) goes only to the origin of the
  // request's own URL: a redirect elsewhere is followed without it.
  bool credential = false;
  bool operator==(const HttpHeader&) const = default;
};

struct HttpRequest {
  std::string method;  // "GET", "POST"
  std::string url;
  std::optional<std::string> body;
  std::vector<HttpHeader> headers;

  // Sets a header, replacing an earlier value of the same name; the name is
  // stored in canonical form ("x-tavrin-device-id" -> "X-Tavrin-Device-Id").
  void setHeader(std::string_view name, std::string value);
  // The same for a credential header.
  void setCredentialHeader(std::string_view name, std::string value);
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

// How much of a response body is read, chosen by its status. An answer that
// fits is read to its end, so that its connection can be kept for the next
// request; one that does not is read to the limit and its connection closed.
struct BodyRule {
  size_t limit = 0;  // decoded bytes; nothing past it is read
  // The body is JSON of which only the first value counts: the answer is
  // complete as soon as that value is. Whatever follows is read (and
  // dropped) only while it keeps coming, briefly; a rest held back or cut
  // off ends the reading, closes the connection and fails nothing.
  bool firstJsonValue = false;
};

// The canonical header form: first letter and every letter after a hyphen
// upper case, the others lower case.
std::string canonicalHeaderName(std::string_view name);

// The transport every control-plane call goes through. One object for the
// life of the process: it keeps connections for reuse.
class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // Sends the request (following redirects) within the 15-second limit and
  // reads the final response's body as bodyRule(status) says. A failed
  // exchange is an Error with a NetKind and a message like
  // `Post "URL": <reason>`. Cancelling `ctx` aborts it at once, even while a
  // name lookup hangs.
  virtual Result<HttpResponse> send(CancelContext& ctx, const HttpRequest& req,
                                    const std::function<BodyRule(int status)>& bodyRule) = 0;
};

struct HttpClientOptions {
  // Look host names up on a thread of the client's own and hand libcurl the
  // addresses, rather than let libcurl resolve them. Unset: only where
  // libcurl's resolver is not asynchronous (OpenWrt builds it without the
  // threaded resolver): there a lookup runs inside the transfer and neither a
  // stop nor the time limit could end a request whose lookup hangs.
  std::optional<bool> ownResolver;
};

// The libcurl transport, routing through `proxy` unless `noProxy` exempts a
// hop's destination.
std::unique_ptr<HttpClient> newHttpClient(std::optional<ParsedURL> proxy, std::string noProxy,
                                          HttpClientOptions options = {});

}  // namespace tavrin
