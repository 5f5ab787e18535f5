// The reading rules every control-plane call shares, over a scripted
// HttpClient: the body rule chosen for each status, the error of a status
// other than the success, and a body whose read broke off.
#include "controlplane/call.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/cancel.h"
#include "base/error.h"
#include "base/json_writer.h"
#include "base/version.h"
#include "fake_http_client.h"

using namespace tavrin;
using testing_support::FakeHttpClient;

namespace {

const Error kReset = Error::net(R"(Get "https://cp.example.com/x": Connection reset by peer)", NetKind::network);

HttpRequest request() {
  HttpRequest req;
  req.method = "GET";
  req.url = "https://cp.example.com/x";
  return req;
}

TEST(ControlPlaneCall, EachStatusIsReadByItsRuleAndAnyButTheSuccessIsRefused) {
  const CallRules discard{};
  const CallRules config{.successLimit = 2097152, .successJson = true};
  const CallRules activation{.successLimit = 65536, .successJson = true, .readsRefusal = true};
  const CallRules diagnostic{.success = 202, .refuser = "diagnostic endpoint"};
  const std::string big(5000, 'e');
  struct Case {
    const char* name;
    CallRules rules;
    int status;
    std::string body;
    size_t limit;
    bool json;
    std::string outcome;  // the body that came back, or the error
  };
  const Case cases[] = {
      {"discard, success", discard, 200, "ignored", 4096, false, "ignored"},
      {"discard, refused", discard, 503, "x", 4096, false, "control plane returned HTTP 503"},
      {"discard, redirect status", discard, 302, "", 4096, false, "control plane returned HTTP 302"},
      {"config, success", config, 200, R"({"a":1})", 2097152, true, R"({"a":1})"},
      {"config, refused", config, 404, "{}", 4096, false, "control plane returned HTTP 404"},
      {"activation, refusal read", activation, 403, big, 4096, true, big.substr(0, 4096)},
      {"diagnostic, accepted", diagnostic, 202, "", 4096, false, ""},
      {"diagnostic, a 200 is refused", diagnostic, 200, "", 4096, false, "diagnostic endpoint returned HTTP 200"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttpClient fake;
    fake.answer(c.status, c.body);
    CancelContext ctx;
    const auto got = callControlPlane(fake, ctx, request(), c.rules);
    EXPECT_EQ(got ? got->body : got.error().message(), c.outcome);
    if (got) EXPECT_EQ(got->status, c.status);
    ASSERT_EQ(fake.sent().size(), 1u);
    ASSERT_TRUE(fake.sent()[0].rule.has_value());
    EXPECT_EQ(fake.sent()[0].rule->limit, c.limit);
    EXPECT_EQ(fake.sent()[0].rule->firstJsonValue, c.json);
  }
}

TEST(ControlPlaneCall, ABodyCutShortCountsOnlyWhereItsValueIsUsedAndIncomplete) {
  const CallRules config{.successLimit = 2097152, .successJson = true};
  struct Case {
    const char* name;
    CallRules rules;
    int status;
    std::string body;
    std::string outcome;
  };
  const Case cases[] = {
      {"the value arrived whole", config, 200, R"({"a":1})", R"({"a":1})"},
      {"the value is cut", config, 200, R"({"a":)", kReset.message()},
      {"a discarded body", CallRules{}, 200, "{", "{"},
      {"a refusal read by the operation", CallRules{.readsRefusal = true}, 500, "{", "{"},
      {"a refusal", config, 500, "{", "control plane returned HTTP 500"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttpClient fake;
    fake.answer(c.status, c.body, kReset);
    CancelContext ctx;
    const auto got = callControlPlane(fake, ctx, request(), c.rules);
    EXPECT_EQ(got ? got->body : got.error().message(), c.outcome);
  }
}

TEST(ControlPlaneCall, AFailedExchangeFailsWithTheClientsError) {
  FakeHttpClient fake;
  fake.failWith(kReset);
  CancelContext ctx;
  const auto got = callControlPlane(fake, ctx, request(), CallRules{});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), kReset.message());
  EXPECT_EQ(got.error().netKind(), NetKind::network);
}

TEST(ControlPlaneCall, TheBodyCarriesTheAgentsVersion) {
  EXPECT_EQ(callBody({{"ipv6", ""}}), encodeTextTable({{"client_version", std::string(agentVersion)}, {"ipv6", ""}}));
  // The version is the agent's own, whatever an operation passes.
  EXPECT_EQ(callBody({{"client_version", "9.9.9"}}),
            encodeTextTable({{"client_version", std::string(agentVersion)}}));
}

}  // namespace
