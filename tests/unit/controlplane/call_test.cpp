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
#include "row_names.h"
#include "fake_http_client.h"

using namespace tavrin;
using testing_support::FakeHttpClient;
using testing_support::rowsByName;

namespace {

const Error kReset = Error::net(R"(Get "https://cp.example.com/x": Connection reset by peer)", NetKind::network);

HttpRequest request() {
  HttpRequest req;
  req.method = "GET";
  req.url = "https://cp.example.com/x";
  return req;
}

constexpr CallRules kDiscard{};
constexpr CallRules kConfig{.successLimit = 2097152, .successJson = true};
constexpr CallRules kActivation{.successLimit = 65536, .successJson = true, .readsRefusal = true};
constexpr CallRules kDiagnostic{.success = 202, .refuser = "diagnostic endpoint"};

struct StatusCase {
  const char* name;
  CallRules rules;
  int status;
  std::string body;
  size_t limit;
  bool json;
  std::string outcome;  // the body that came back, or the error
};

class EachStatus : public testing::TestWithParam<StatusCase> {};

TEST_P(EachStatus, IsReadByItsRuleAndAnyButTheSuccessIsRefused) {
  const StatusCase& c = GetParam();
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

const std::string kBig(5000, 'e');

INSTANTIATE_TEST_SUITE_P(
    ControlPlaneCall, EachStatus,
    testing::Values(
        StatusCase{"discard, success", kDiscard, 200, "ignored", 4096, false, "ignored"},
        StatusCase{"discard, refused", kDiscard, 503, "x", 4096, false, "control plane returned HTTP 503"},
        StatusCase{"discard, redirect status", kDiscard, 302, "", 4096, false, "control plane returned HTTP 302"},
        StatusCase{"config, success", kConfig, 200, R"({"a":1})", 2097152, true, R"({"a":1})"},
        StatusCase{"config, refused", kConfig, 404, "{}", 4096, false, "control plane returned HTTP 404"},
        StatusCase{"activation, refusal read", kActivation, 403, kBig, 4096, true, kBig.substr(0, 4096)},
        StatusCase{"diagnostic, accepted", kDiagnostic, 202, "", 4096, false, ""},
        StatusCase{"diagnostic, a 200 is refused", kDiagnostic, 200, "", 4096, false,
                   "diagnostic endpoint returned HTTP 200"}),
    rowsByName());

struct CutShortCase {
  const char* name;
  CallRules rules;
  int status;
  std::string body;
  std::string outcome;
};

class ABodyCutShort : public testing::TestWithParam<CutShortCase> {};

TEST_P(ABodyCutShort, CountsOnlyWhereItsValueIsUsedAndIncomplete) {
  const CutShortCase& c = GetParam();
  FakeHttpClient fake;
  fake.answer(c.status, c.body, kReset);
  CancelContext ctx;
  const auto got = callControlPlane(fake, ctx, request(), c.rules);
  EXPECT_EQ(got ? got->body : got.error().message(), c.outcome);
}

INSTANTIATE_TEST_SUITE_P(
    ControlPlaneCall, ABodyCutShort,
    testing::Values(CutShortCase{"the value arrived whole", kConfig, 200, R"({"a":1})", R"({"a":1})"},
                    CutShortCase{"the value is cut", kConfig, 200, R"({"a":)", kReset.message()},
                    CutShortCase{"a discarded body", CallRules{}, 200, "{", "{"},
                    CutShortCase{"a refusal read by the operation", CallRules{.readsRefusal = true}, 500, "{", "{"},
                    CutShortCase{"a refusal", kConfig, 500, "{", "control plane returned HTTP 500"}),
    rowsByName());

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
