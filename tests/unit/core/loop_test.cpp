// The supervision loop over a scripted HttpClient: what one round asks the
// control plane, what it records when an answer fails, and how a stop ends
// the run. No tunnel client runs here: there is no frpc in the scratch
// folder, so a round that gets as far as the start ends the run there.
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "core/loop_support.h"
#include "fake_http_client.h"
#include "test_support.h"
#include "row_names.h"

using namespace tavrin;
using namespace tavrin::testing_support;

namespace {

const Error kRefused = Error::net(R"(Post "https://cp.example.com/base/x": Connection refused)", NetKind::network);

using Asked = std::vector<std::string>;

class SupervisionLoop : public LoopTest {
 protected:
  CancelContext ctx;
};

TEST_F(SupervisionLoop, AFreshDeviceActivatesReportsItsAddressAndFetches) {
  AgentOverFake a(settings(""));
  a.http.answer(200, std::string(R"({"device_id":")") + kLoopDeviceID + R"("})").answer(200).answer(200, oneRelay("t"));
  LogWatch log(ctx, "");

  const Error end = a.agent.run(ctx);

  // The round got as far as the start, which found no frpc and ended the run.
  EXPECT_FALSE(end.is(CancelContext::cancelledError())) << end.message();
  EXPECT_EQ(diagnostic(), "tunnel_start/tunnel_start_failed");
  EXPECT_EQ(a.http.asked(kLoopBase), (Asked{kActivate, kReport, kFetch}));
  EXPECT_TRUE(a.http.drained());
  // The assigned id is stored and goes with every request after the activation.
  EXPECT_EQ(slurp(path("device-id")), std::string(kLoopDeviceID) + "\n");
  for (size_t i = 1; i < a.http.sent().size(); ++i) {
    const auto& headers = a.http.sent()[i].request.headers;
    EXPECT_NE(std::ranges::find(headers, HttpHeader{"X-Tavrin-Device-Id", kLoopDeviceID, true}), headers.end())
        << a.http.asked(kLoopBase)[i];
  }
  EXPECT_TRUE(slurp(path("status.json")).starts_with(std::string(R"({"device_id":")") + kLoopDeviceID + "\""));
}

struct FailedAnswerCase {
  const char* name;
  const char* deviceID;  // held at the start; empty: the device activates
  void (*script)(FakeHttpClient&);
  size_t cancelAt;        // the request during which the stop comes; 0: none
  const char* stopAtLog;  // the log message at which the stop comes; empty: none
  Asked asked;
  std::string diagnostic;  // as storedDiagnostic gives it; empty: none is stored
  std::string logged;      // a part of the log output; empty: not checked
};

void PrintTo(const FailedAnswerCase& c, std::ostream* os) { *os << c.name; }

const Error& stopped() { return CancelContext::cancelledError(); }

const FailedAnswerCase kFailedAnswers[] = {
    {"activation refused over the quota", "",
     [](FakeHttpClient& f) { f.answer(403, R"({"error":{"code":"device_quota_exceeded","message":"full"}})"); }, 0,
     "device activation failed", {kActivate}, "agent_activation/device_quota_exceeded",
     "http_status=403 code=device_quota_exceeded"},
    {"activation unreachable", "", [](FakeHttpClient& f) { f.failWith(kRefused); }, 0, "device activation failed",
     {kActivate}, "agent_activation/network_unreachable", "Connection refused"},
    {"activation cut short by the stop", "", [](FakeHttpClient& f) { f.failWith(stopped()); }, 1, "", {kActivate},
     "", ""},
    {"address report refused, the round goes on", kLoopDeviceID,
     [](FakeHttpClient& f) { f.answer(500).failWith(stopped()); }, 2, "", {kReport, kFetch},
     "first_ip_report/ip_report_failed", "public address report failed"},
    {"address report cut short by the stop", kLoopDeviceID,
     [](FakeHttpClient& f) { f.failWith(stopped()).failWith(stopped()); }, 1, "", {kReport, kFetch}, "", ""},
    {"fetch refused", kLoopDeviceID, [](FakeHttpClient& f) { f.answer(200).answer(404, "{}"); }, 0,
     "configuration fetch failed", {kReport, kFetch}, "configuration_fetch/configuration_fetch_failed",
     "control plane returned HTTP 404"},
    {"fetch without a relay", kLoopDeviceID,
     [](FakeHttpClient& f) { f.answer(200).answer(200, R"({"relay_configs":[]})"); }, 0,
     "configuration fetch failed", {kReport, kFetch}, "configuration_fetch/configuration_invalid",
     "invalid relay configuration"},
    {"fetch cut short by the stop", kLoopDeviceID, [](FakeHttpClient& f) { f.answer(200).failWith(stopped()); }, 2,
     "", {kReport, kFetch}, "", ""},
};

class SupervisionLoopFailedAnswer : public LoopTest, public testing::WithParamInterface<FailedAnswerCase> {};

TEST_P(SupervisionLoopFailedAnswer, IsRecordedAndTheRunEndsWithTheStop) {
  const FailedAnswerCase& c = GetParam();
  CancelContext caseCtx;
  AgentOverFake a(settings(c.deviceID));
  c.script(a.http);
  if (c.cancelAt != 0) a.http.cancelAt(c.cancelAt);
  LogWatch log(caseCtx, c.stopAtLog);

  const Error end = a.agent.run(caseCtx);

  EXPECT_TRUE(end.is(stopped())) << end.message();
  EXPECT_EQ(a.http.asked(kLoopBase), c.asked);
  EXPECT_TRUE(a.http.drained());
  expectDiagnosticThenClear(c.diagnostic);
  if (!c.logged.empty()) EXPECT_NE(log.text().find(c.logged), std::string::npos) << log.text();
}

INSTANTIATE_TEST_SUITE_P(Rows, SupervisionLoopFailedAnswer, testing::ValuesIn(kFailedAnswers),
                         rowsByName());

// After a failed fetch the loop pauses and starts its next round.
TEST_F(SupervisionLoop, AFailedFetchIsTriedAgainInTheNextRound) {
  AgentOverFake a(settings(kLoopDeviceID));
  a.http.answer(200).failWith(kRefused).answer(200).failWith(CancelContext::cancelledError()).cancelAt(4);
  LogWatch log(ctx, "");

  const Error end = a.agent.run(ctx);

  EXPECT_TRUE(end.is(CancelContext::cancelledError())) << end.message();
  EXPECT_EQ(a.http.asked(kLoopBase), (Asked{kReport, kFetch, kReport, kFetch}));
  EXPECT_EQ(diagnostic(), "configuration_fetch/network_unreachable");
}

}  // namespace
