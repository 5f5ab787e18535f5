// The supervision loop over a scripted HttpClient: what one round asks the
// control plane, what it records when an answer fails, and how a stop ends
// the run. No tunnel client runs here: the configured frpc does not exist,
// so a round that gets as far as the start ends the run there.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "base/log.h"
#include "core/agent.h"
#include "core/settings.h"
#include "fake_http_client.h"
#include "state/diagnostic.h"
#include "test_support.h"

using namespace tavrin;
using testing_support::FakeHttpClient;

namespace {

constexpr const char* kBase = "https://cp.example.com/base";
constexpr const char* kDeviceID = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr const char* kOneRelay =
    R"({"relay_configs":[{"relay_node":"a","server_addr":"relay.example:7000","frpc_toml":"t-a"}]})";

const Error kRefused = Error::net(R"(Post "https://cp.example.com/base/x": Connection refused)", NetKind::network);

// The log output of a run, and the message at which the run is stopped. The
// loop logs a failure after it has recorded it and before its pause, so a
// stop there ends that pause at once.
class LogWatch {
 public:
  LogWatch(CancelContext& ctx, std::string stopAt) {
    std::lock_guard lock(mu_);
    ctx_ = &ctx;
    stopAt_ = std::move(stopAt);
    text_.clear();
    setLogWriter(write);
  }
  ~LogWatch() {
    setLogWriter(nullptr);
    std::lock_guard lock(mu_);
    ctx_ = nullptr;
  }
  LogWatch(const LogWatch&) = delete;
  LogWatch& operator=(const LogWatch&) = delete;

  std::string text() const {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  static void write(std::string_view line) {
    std::lock_guard lock(mu_);
    text_ += line;
    if (ctx_ != nullptr && !stopAt_.empty() && line.find(stopAt_) != std::string_view::npos) ctx_->cancel();
  }

  static inline std::mutex mu_;
  static inline CancelContext* ctx_ = nullptr;
  static inline std::string stopAt_;
  static inline std::string text_;
};

// "METHOD /path" of every request sent, in order.
std::vector<std::string> asked(const FakeHttpClient& http) {
  std::vector<std::string> out;
  for (const auto& s : http.sent()) {
    std::string_view url = s.request.url;
    if (url.starts_with(kBase)) url.remove_prefix(std::string_view(kBase).size());
    out.push_back(s.request.method + " " + std::string(url));
  }
  return out;
}

// The stored diagnostic as "stage/code", or the error of reading it.
std::string storedDiagnostic(const std::string& path) {
  auto d = readLocalDiagnostic(path);
  if (!d) return d.error().message();
  return std::string(stageText(d->stage)) + "/" + d->errorCode;
}

class SupervisionLoop : public testing_support::ScratchDirTest {
 protected:
  Settings settings(std::string deviceID) const {
    Settings s;
    s.apiURL = kBase;
    s.deviceToken = "tok-1";
    s.deviceID = std::move(deviceID);
    s.deviceIDFile = path("device-id");
    s.installationID = "inst-1";
    s.frpcPath = path("no-frpc");
    s.configPath = path("frpc.toml");
    s.statusPath = path("status.json");
    s.diagnosticPath = path("diagnostic.json");
    return s;
  }

  CancelContext ctx;
};

const char* const kActivate = "POST /v1/agent/activate";
const char* const kReport = "POST /v1/agent/ip-report";
const char* const kFetch = "GET /v1/agent/config";

TEST_F(SupervisionLoop, AFreshDeviceActivatesReportsItsAddressAndFetches) {
  auto owned = std::make_unique<FakeHttpClient>();
  FakeHttpClient& http = *owned;
  http.answer(200, std::string(R"({"device_id":")") + kDeviceID + R"("})").answer(200).answer(200, kOneRelay);
  LogWatch log(ctx, "");

  Agent agent(settings(""), std::move(owned));  // holds the fake from here on
  const Error end = agent.run(ctx);

  // The round got as far as the start, which found no frpc and ended the run.
  EXPECT_FALSE(end.is(CancelContext::cancelledError())) << end.message();
  EXPECT_EQ(storedDiagnostic(path("diagnostic.json")), "tunnel_start/tunnel_start_failed");
  EXPECT_EQ(asked(http), (std::vector<std::string>{kActivate, kReport, kFetch}));
  EXPECT_TRUE(http.drained());
  // The assigned id is stored and goes with every request after the activation.
  EXPECT_EQ(slurp(path("device-id")), std::string(kDeviceID) + "\n");
  for (size_t i = 1; i < http.sent().size(); ++i) {
    const auto& headers = http.sent()[i].request.headers;
    EXPECT_NE(std::ranges::find(headers, HttpHeader{"X-Tavrin-Device-Id", kDeviceID, true}), headers.end())
        << asked(http)[i];
  }
  EXPECT_TRUE(slurp(path("status.json")).starts_with(std::string(R"({"device_id":")") + kDeviceID + "\""));
}

TEST_F(SupervisionLoop, RecordsEachFailedAnswerAndEndsWithTheStop) {
  struct Case {
    const char* name;
    const char* deviceID;  // held at the start; empty: the device activates
    std::function<void(FakeHttpClient&)> script;
    size_t cancelAt;         // the request during which the stop comes; 0: none
    const char* stopAtLog;   // the log message at which the stop comes; empty: none
    std::vector<std::string> asked;
    std::string diagnostic;  // as storedDiagnostic gives it; empty: none is stored
    std::string logged;      // a part of the log output; empty: not checked
  };
  const Error stopped = CancelContext::cancelledError();
  const std::vector<Case> cases = {
      {"activation refused over the quota", "",
       [](FakeHttpClient& f) { f.answer(403, R"({"error":{"code":"device_quota_exceeded","message":"full"}})"); }, 0,
       "device activation failed", {kActivate}, "agent_activation/device_quota_exceeded",
       "http_status=403 code=device_quota_exceeded"},
      {"activation unreachable", "", [&](FakeHttpClient& f) { f.failWith(kRefused); }, 0, "device activation failed",
       {kActivate}, "agent_activation/network_unreachable", "Connection refused"},
      {"activation cut short by the stop", "", [&](FakeHttpClient& f) { f.failWith(stopped); }, 1, "", {kActivate},
       "", ""},
      {"address report refused, the round goes on", kDeviceID,
       [&](FakeHttpClient& f) { f.answer(500).failWith(stopped); }, 2, "", {kReport, kFetch},
       "first_ip_report/ip_report_failed", "public address report failed"},
      {"fetch refused", kDeviceID, [](FakeHttpClient& f) { f.answer(200).answer(404, "{}"); }, 0,
       "configuration fetch failed", {kReport, kFetch}, "configuration_fetch/configuration_fetch_failed",
       "control plane returned HTTP 404"},
      {"fetch without a relay", kDeviceID,
       [](FakeHttpClient& f) { f.answer(200).answer(200, R"({"relay_configs":[]})"); }, 0,
       "configuration fetch failed", {kReport, kFetch}, "configuration_fetch/configuration_invalid",
       "invalid relay configuration"},
      {"fetch cut short by the stop", kDeviceID, [&](FakeHttpClient& f) { f.answer(200).failWith(stopped); }, 2, "",
       {kReport, kFetch}, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CancelContext caseCtx;
    auto owned = std::make_unique<FakeHttpClient>();
    FakeHttpClient& http = *owned;
    c.script(http);
    if (c.cancelAt != 0) http.cancelAt(c.cancelAt);
    LogWatch log(caseCtx, c.stopAtLog);
    Agent agent(settings(c.deviceID), std::move(owned));
    const Error end = agent.run(caseCtx);
    EXPECT_TRUE(end.is(stopped)) << end.message();
    EXPECT_EQ(asked(http), c.asked);
    EXPECT_TRUE(http.drained());
    if (c.diagnostic.empty()) {
      EXPECT_FALSE(std::filesystem::exists(path("diagnostic.json")));
    } else {
      EXPECT_EQ(storedDiagnostic(path("diagnostic.json")), c.diagnostic);
    }
    if (!c.logged.empty()) EXPECT_NE(log.text().find(c.logged), std::string::npos) << log.text();
    std::filesystem::remove(path("diagnostic.json"));
  }
}

// After a failed fetch the loop pauses and starts its next round.
TEST_F(SupervisionLoop, AFailedFetchIsTriedAgainInTheNextRound) {
  auto owned = std::make_unique<FakeHttpClient>();
  FakeHttpClient& http = *owned;
  http.answer(200).failWith(kRefused).answer(200).failWith(CancelContext::cancelledError()).cancelAt(4);
  LogWatch log(ctx, "");

  Agent agent(settings(kDeviceID), std::move(owned));
  const Error end = agent.run(ctx);

  EXPECT_TRUE(end.is(CancelContext::cancelledError())) << end.message();
  EXPECT_EQ(asked(http), (std::vector<std::string>{kReport, kFetch, kReport, kFetch}));
  EXPECT_EQ(storedDiagnostic(path("diagnostic.json")), "configuration_fetch/network_unreachable");
}

}  // namespace
