// The supervision loop with a running tunnel client: a small /bin/sh
// stand-in for frpc that exits at once when its TOML says "exit1" and
// otherwise sleeps until it is stopped. The control plane is the scripted
// HttpClient.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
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
using namespace std::chrono_literals;

namespace {

constexpr const char* kStandIn = R"SH(#!/bin/sh
if grep -q exit1 "$2"; then exit 1; fi
exec sleep 1000
)SH";

using Asked = std::vector<std::string>;

size_t count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

class SupervisionLoopWithRelay : public LoopTest {};

struct SupervisionCase {
  const char* name;
  Nanos refresh;
  std::vector<const char*> fetched;  // the relay's TOML in each fetch, in order
  size_t starts;                     // times the clients were started
  std::string diagnostic;            // as storedDiagnostic gives it; empty: none is stored
  std::string logged;                // a part of the log output; empty: not checked
};

void PrintTo(const SupervisionCase& c, std::ostream* os) { *os << c.name; }

const SupervisionCase kSupervision[] = {
    {"the same list at each refresh keeps the clients", 1ms, {"t", "t", "t"}, 1, "", ""},
    {"a changed list restarts them after the pause", 1ms, {"t", "t2", "t2"}, 2, "",
     "relay or route configuration changed; restarting tunnel clients"},
    {"an exit is recorded and the clients restart after the pause", 30s, {"exit1"}, 1,
     "tunnel_runtime/tunnel_exited", "tunnel client exited relay=a"},
};

class SupervisionLoopWithRelayRows : public SupervisionLoopWithRelay,
                                     public testing::WithParamInterface<SupervisionCase> {};

TEST_P(SupervisionLoopWithRelayRows, SupervisesTheClientsUntilAChangeAnExitOrTheStop) {
  const SupervisionCase& c = GetParam();
  put(path("frpc"), kStandIn);
  std::filesystem::permissions(path("frpc"), std::filesystem::perms::owner_all);
  CancelContext ctx;
  Settings s = settings(kLoopDeviceID);
  s.refresh = c.refresh;
  AgentOverFake a(std::move(s));
  // Each fetch comes after an address report; the stop comes during the
  // fetch after the scripted ones.
  Asked asked;
  for (const char* toml : c.fetched) a.http.answer(200).answer(200, oneRelay(toml));
  a.http.answer(200).failWith(CancelContext::cancelledError());
  for (size_t i = 0; i < c.fetched.size() + 1; ++i) asked.insert(asked.end(), {kReport, kFetch});
  a.http.cancelAt(asked.size());
  LogWatch log(ctx, "");

  const Error end = a.agent.run(ctx);

  EXPECT_TRUE(end.is(CancelContext::cancelledError())) << end.message();
  EXPECT_EQ(a.http.asked(kLoopBase), asked);
  EXPECT_TRUE(a.http.drained());
  EXPECT_EQ(count(log.text(), "tunnel clients started"), c.starts) << log.text();
  expectDiagnosticThenClear(c.diagnostic);
  if (!c.logged.empty()) EXPECT_NE(log.text().find(c.logged), std::string::npos) << log.text();
}

INSTANTIATE_TEST_SUITE_P(Rows, SupervisionLoopWithRelayRows, testing::ValuesIn(kSupervision),
                         rowsByName());

}  // namespace

namespace {

// A refresh request while the clients run: one round (report, then fetch),
// no sooner than 5 s after the first one, and the same list restarts
// nothing. The request is made when the clients have started.
Agent* askedAgent = nullptr;
std::string askedLog;

void askOnStart(std::string_view line) {
  askedLog += line;
  if (askedAgent && line.find("tunnel clients started") != std::string_view::npos) askedAgent->requestRefresh();
}

}  // namespace

TEST_F(SupervisionLoopWithRelay, ARefreshRequestRunsOneRoundWithoutARestart) {
  put(path("frpc"), kStandIn);
  std::filesystem::permissions(path("frpc"), std::filesystem::perms::owner_all);
  CancelContext ctx;
  Settings s = settings(kLoopDeviceID);
  s.refresh = 300s;
  AgentOverFake a(std::move(s));
  // The stop comes during the early round's fetch, which still gets its answer.
  a.http.answer(200).answer(200, oneRelay("t")).answer(200).answer(200, oneRelay("t"));
  a.http.cancelAt(4);
  askedAgent = &a.agent;
  askedLog.clear();
  setLogWriter(askOnStart);
  const auto started = std::chrono::steady_clock::now();

  const Error end = a.agent.run(ctx);

  setLogWriter(nullptr);
  askedAgent = nullptr;
  EXPECT_TRUE(end.is(CancelContext::cancelledError())) << end.message();
  EXPECT_EQ(a.http.asked(kLoopBase), (Asked{kReport, kFetch, kReport, kFetch}));
  EXPECT_TRUE(a.http.drained());
  EXPECT_EQ(count(askedLog, "tunnel clients started"), 1u) << askedLog;
  EXPECT_EQ(count(askedLog, "configuration changed"), 0u) << askedLog;
  // The second round waited out the 5 s since the first began.
  EXPECT_GE(std::chrono::steady_clock::now() - started, EarlyRefresh::kRoundGap);
}
