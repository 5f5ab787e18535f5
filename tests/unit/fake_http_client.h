// An HttpClient for unit tests: it records every request and answers each
// one with the next scripted response or error, as the libcurl client would
// hand them over (the body cut to the limit the caller's rule sets for the
// status).
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "http/client.h"

namespace tavrin::testing_support {

class FakeHttpClient : public HttpClient {
 public:
  // One request as it was sent, with the rule its caller chose for the
  // status it was answered with (none for a scripted error).
  struct Sent {
    HttpRequest request;
    std::optional<BodyRule> rule;
  };

  // Scripts the next answer: a status and a body, and, when given, the
  // error with which reading the body broke off.
  FakeHttpClient& answer(int status, std::string body = "", std::optional<Error> bodyError = std::nullopt) {
    script_.push_back(HttpResponse{.status = status, .body = std::move(body), .bodyError = std::move(bodyError)});
    return *this;
  }
  // Scripts the next exchange to fail as a whole.
  FakeHttpClient& failWith(Error err) {
    script_.push_back(std::move(err));
    return *this;
  }

  // Cancels the caller's context when the n-th request (counted from 1)
  // arrives, before it is answered: the stop comes while that request is
  // under way.
  FakeHttpClient& cancelAt(size_t n) {
    cancelAt_ = n;
    return *this;
  }

  Result<HttpResponse> send(CancelContext& ctx, const HttpRequest& req,
                            const std::function<BodyRule(int status)>& bodyRule) override {
    sent_.push_back(Sent{req, std::nullopt});
    if (sent_.size() == cancelAt_) ctx.cancel();
    if (script_.empty()) {
      ADD_FAILURE() << "unscripted request: " << req.method << " " << req.url;
      return fail("no answer scripted");
    }
    auto next = std::move(script_.front());
    script_.pop_front();
    if (auto* err = std::get_if<Error>(&next)) return fail(std::move(*err));
    HttpResponse resp = std::get<HttpResponse>(std::move(next));
    const BodyRule rule = bodyRule(resp.status);
    sent_.back().rule = rule;
    if (resp.body.size() > rule.limit) resp.body.resize(rule.limit);
    return resp;
  }

  const std::vector<Sent>& sent() const { return sent_; }
  // "METHOD PATH" of every request sent, in order, with `base` cut off the
  // front of each URL.
  std::vector<std::string> asked(std::string_view base) const {
    std::vector<std::string> out;
    for (const auto& s : sent_) {
      std::string_view url = s.request.url;
      if (url.starts_with(base)) url.remove_prefix(base.size());
      out.push_back(s.request.method + " " + std::string(url));
    }
    return out;
  }
  // True once every scripted answer was taken.
  bool drained() const { return script_.empty(); }

 private:
  std::deque<std::variant<HttpResponse, Error>> script_;
  std::vector<Sent> sent_;
  size_t cancelAt_ = 0;  // 0: never
};

}  // namespace tavrin::testing_support
