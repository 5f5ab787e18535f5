// The reading rules every control-plane call shares.
#include "controlplane/call.h"

#include <algorithm>
#include <utility>

#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/version.h"

namespace tavrin {

std::string callBody(std::map<std::string, std::string> fields) {
  fields["client_version"] = std::string(agentVersion);
  return encodeTextTable(fields);
}

Result<CallAnswer> callControlPlane(HttpClient& http, CancelContext& ctx, const HttpRequest& req,
                                    const CallRules& rules) {
  auto resp = http.send(ctx, req, [&rules](int status) {
    return status == rules.success ? BodyRule{rules.successLimit, rules.successJson}
                                   : BodyRule{kDiscardLimit, rules.readsRefusal};
  });
  if (!resp) return fail(resp.error());
  const bool success = resp->status == rules.success;
  if (!success && !rules.readsRefusal) {
    return fail(std::string(rules.refuser) + " returned HTTP " + std::to_string(resp->status));
  }
  std::string body = std::move(resp->body);
  body.resize(std::min(body.size(), success ? rules.successLimit : kDiscardLimit));
  // A body cut short by a failed read fails with that read's error, unless
  // what did arrive already holds the whole value.
  if (success && rules.successJson && resp->bodyError && !JSONDocument::parse(body)) {
    return fail(std::move(*resp->bodyError));
  }
  return CallAnswer{resp->status, std::move(body)};
}

}  // namespace tavrin
