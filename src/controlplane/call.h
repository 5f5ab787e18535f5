// One control-plane call as every operation makes it: the body it sends
// (with the agent's version), how much of each answer is read, the status
// that counts as success and the error of any other.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>

#include "base/cancel.h"
#include "base/error.h"
#include "http/client.h"

namespace tavrin {

// The most that is read of an answer whose body is not used (or not used
// beyond a short error record); it is read and dropped.
inline constexpr size_t kDiscardLimit = 4096;

struct CallRules {
  int success = 200;  // the one status that counts as success
  // How much of a success's body is read; whether its first JSON value is
  // decoded (reading then also stops at that value's end).
  size_t successLimit = kDiscardLimit;
  bool successJson = false;
  // Any other status: when the operation reads the refusal itself, its body
  // (the first JSON value, kDiscardLimit at most) comes back with it;
  // otherwise the call fails with "<refuser> returned HTTP <status>".
  bool readsRefusal = false;
  std::string_view refuser = "control plane";
};

struct CallAnswer {
  int status = 0;
  // At most the limit for the status. A success whose first JSON value is
  // decoded holds that value whole: a read cut short before its end failed
  // the call with the read's error.
  std::string body;
};

// The operation's fields as the JSON object sent, with "client_version".
std::string callBody(std::map<std::string, std::string> fields);

// Sends `req` and reads its answer by `rules`. A failed exchange fails with
// the client's error.
Result<CallAnswer> callControlPlane(HttpClient& http, CancelContext& ctx, const HttpRequest& req,
                                    const CallRules& rules);

}  // namespace tavrin
