// The four control-plane calls over a scripted HttpClient: the request each
// one sends, and how it takes each answer and each failed exchange.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "base/version.h"
#include "row_names.h"
#include "controlplane/activation.h"
#include "controlplane/control_plane.h"
#include "controlplane/fetch.h"
#include "controlplane/ip_report.h"
#include "fake_http_client.h"
#include "http/proxy.h"
#include "platform/platform.h"
#include "state/device_identity.h"
#include "state/diagnostic.h"
#include "state/status.h"
#include "test_support.h"
#include "tunnel/relay_preparation.h"

using namespace tavrin;
using testing_support::FakeHttpClient;
using testing_support::rowsByName;
namespace fs = std::filesystem;

namespace {

using Headers = std::vector<HttpHeader>;

constexpr const char* kBase = "https://cp.example.com/base";
constexpr const char* kToken = "tok-1";
constexpr const char* kDeviceID = "0f8fad5b-d9cb-469f-a165-70867728950e";

const Error kRefused = Error::net(R"(Post "https://cp.example.com/base/x": Connection refused)", NetKind::network);

std::string version() { return std::string(agentVersion); }

// The error text of a failed call, or "ok".
std::string outcome(const Result<void>& r) { return r ? "ok" : r.error().message(); }

Headers credentials(bool withDeviceID) {
  Headers h{{"Authorization", std::string("Bearer ") + kToken, true}};
  if (withDeviceID) h.push_back({"X-Tavrin-Device-Id", kDeviceID, true});
  return h;
}

Headers withJSON(Headers h) {
  h.push_back({"Content-Type", "application/json", false});
  return h;
}

// The one request a call sent.
const HttpRequest& onlyRequest(const FakeHttpClient& http) {
  EXPECT_EQ(http.sent().size(), 1u);
  static const HttpRequest none;
  return http.sent().empty() ? none : http.sent().front().request;
}

// Scripts one answer with `status`, or, without one, the failed exchange
// kRefused.
void scriptOne(FakeHttpClient& fake, std::optional<int> status, std::string body,
               std::optional<Error> bodyError = std::nullopt) {
  if (status) {
    fake.answer(*status, std::move(body), std::move(bodyError));
  } else {
    fake.failWith(kRefused);
  }
}

// The body rule the call chose for the answer it got, when it got one.
void expectRule(const FakeHttpClient& fake, std::optional<int> status, size_t limit, bool firstJsonValue) {
  if (!status || fake.sent().empty()) return;
  const auto& rule = fake.sent().front().rule;
  ASSERT_TRUE(rule.has_value());
  EXPECT_EQ(rule->limit, limit);
  EXPECT_EQ(rule->firstJsonValue, firstJsonValue);
}

class ControlPlaneCalls : public testing_support::ScratchDirTest {
 protected:
  FakeHttpClient http;
  CancelContext ctx;
  DeviceIdentity enrolled{kDeviceID, ""};
};

// The same over one row of a table of cases.
template <typename Row>
class ControlPlaneCallRows : public ControlPlaneCalls, public testing::WithParamInterface<Row> {};

// --- activation ---

struct ActivationCase {
  const char* name;
  std::optional<int> status;  // none: the exchange fails with kRefused
  std::string body;
  std::optional<Error> bodyError;
  std::string want;      // the call's outcome
  std::string deviceID;  // held afterwards
  bool stored;           // the device id file holds it
};

std::vector<ActivationCase> activationCases() {
  const Error reset = Error::net("Post \"x\": Connection reset by peer", NetKind::network);
  const std::string granted = std::string(R"({"device_id":")") + kDeviceID + R"("})";
  return {
      {"granted", 200, granted, std::nullopt, "ok", kDeviceID, true},
      {"granted, anything after the value", 200, granted + "}{", std::nullopt, "ok", kDeviceID, true},
      {"granted, broken off after the value", 200, granted, reset, "ok", kDeviceID, true},
      {"broken off inside the value", 200, granted.substr(0, 20), reset, reset.message(), "", false},
      {"not a UUID", 200, R"({"device_id":"dev-1"})", std::nullopt, "control plane returned an invalid device id", "",
       false},
      {"quota refusal", 403, R"({"error":{"code":"Device_Quota_Exceeded","message":" buy\n more "}})", std::nullopt,
       "control plane activation returned HTTP 403 (device_quota_exceeded): buy more", "", false},
      {"refusal without a code", 500, R"({"error":{"message":"hidden"}})", std::nullopt,
       "control plane activation returned HTTP 500", "", false},
      {"refusal that is not JSON", 502, "<html>", std::nullopt, "control plane activation returned HTTP 502", "",
       false},
      {"exchange failed", std::nullopt, "", std::nullopt, kRefused.message(), "", false},
  };
}

using Activation = ControlPlaneCallRows<ActivationCase>;

TEST_P(Activation, SendsTheEnrolmentAndTakesTheAnswer) {
  const ActivationCase& c = GetParam();
  scriptOne(http, c.status, c.body, c.bodyError);
  const std::string idFile = (dir_ / "id").string();
  DeviceIdentity device("", idFile);
  ControlPlane cp(kBase, kToken, device, http);
  const Enrolment enrolment{.installationID = "inst-1", .oemVoucher = "v-1"};
  EXPECT_EQ(outcome(cp.activate(ctx, enrolment)), c.want);
  EXPECT_EQ(device.id(), c.deviceID);
  EXPECT_FALSE(device.unsaved());
  EXPECT_EQ(fs::exists(idFile), c.stored);
  if (c.stored) EXPECT_EQ(slurp(idFile), c.deviceID + "\n");

  const HttpRequest& req = onlyRequest(http);
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.url, std::string(kBase) + "/v1/agent/activate");
  EXPECT_EQ(req.headers, withJSON(credentials(false)));
  EXPECT_EQ(req.body.value_or(""), R"({"client_version":")" + version() +
                                       R"(","installation_id":"inst-1","oem_voucher":"v-1","platform":")" +
                                       platform::platformName() + R"("})");
  expectRule(http, c.status, c.status == 200 ? 65536u : 4096u, true);
}

INSTANTIATE_TEST_SUITE_P(Answers, Activation, testing::ValuesIn(activationCases()), rowsByName());

TEST_F(ControlPlaneCalls, ActivationRefusalKeepsItsRecord) {
  http.answer(403, R"({"error":{"code":"device_record_limit_exceeded","message":"full"}})");
  DeviceIdentity device("", (dir_ / "id").string());
  ControlPlane cp(kBase, kToken, device, http);
  auto r = cp.activate(ctx, {.installationID = "i", .oemVoucher = ""});
  ASSERT_FALSE(r);
  const auto* refused = r.error().as<ActivationHTTPError>();
  ASSERT_NE(refused, nullptr);
  EXPECT_EQ(refused->statusCode, 403);
  EXPECT_EQ(refused->code, "device_record_limit_exceeded");
  EXPECT_EQ(refused->message, "full");
}

TEST_F(ControlPlaneCalls, ActivationAsksNothingWithoutAWritableDeviceIDFile) {
  put(dir_ / "file", "x");
  const struct {
    std::string idFile;
    std::string wantPrefix;
  } cases[] = {
      {" ", "--device-id-file is required for automatic activation"},
      {(dir_ / "file" / "id").string(), "device id file " + (dir_ / "file" / "id").string() + " cannot be written: "},
  };
  for (const auto& c : cases) {
    DeviceIdentity device("", c.idFile);
    ControlPlane cp(kBase, kToken, device, http);
    auto r = cp.activate(ctx, {.installationID = "i", .oemVoucher = ""});
    ASSERT_FALSE(r) << c.idFile;
    EXPECT_TRUE(r.error().message().starts_with(c.wantPrefix)) << r.error().message();
  }
  EXPECT_TRUE(http.sent().empty());
}

// --- address report ---

struct AddressReportCase {
  const char* name;
  std::optional<int> status;
  std::string want;
};

using AddressReport = ControlPlaneCallRows<AddressReportCase>;

TEST_P(AddressReport, SendsTheAddressAndWantsA200) {
  const AddressReportCase& c = GetParam();
  scriptOne(http, c.status, std::string(10000, 'x'));
  ControlPlane cp(kBase, kToken, enrolled, http);
  EXPECT_EQ(outcome(cp.reportIP(ctx)), c.want);
  const HttpRequest& req = onlyRequest(http);
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.url, std::string(kBase) + "/v1/agent/ip-report");
  EXPECT_EQ(req.headers, withJSON(credentials(true)));
  EXPECT_EQ(req.body.value_or(""), R"({"client_version":")" + version() + R"(","ipv6":")" + globalIPv6() + R"("})");
  expectRule(http, c.status, 4096u, false);
}

INSTANTIATE_TEST_SUITE_P(Answers, AddressReport,
                         testing::Values(AddressReportCase{"taken", 200, "ok"},
                                         AddressReportCase{"no content", 204, "control plane returned HTTP 204"},
                                         AddressReportCase{"server error", 500, "control plane returned HTTP 500"},
                                         AddressReportCase{"exchange failed", std::nullopt, kRefused.message()}),
                         rowsByName());

// --- configuration fetch ---

std::string relaysJSON(const std::vector<std::string>& names) {
  std::string out = R"({"relay_configs":[)";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ',';
    out += R"({"relay_node":")" + names[i] + R"(","server_addr":"relay.example:7000","frpc_toml":"t-)" + names[i] +
           R"("})";
  }
  return out + "]}";
}

std::vector<std::string> relayNames(size_t n) {
  std::vector<std::string> names;
  for (size_t i = n; i-- > 0;) names.push_back("r" + std::to_string(i));
  return names;
}

struct FetchCase {
  const char* name;
  std::optional<int> status;
  std::string body;
  std::optional<Error> bodyError;
  int maxActive;
  std::string want;                // "ok" or the error text
  std::vector<std::string> relays;  // in the order returned
};

std::vector<FetchCase> fetchCases() {
  const Error reset = Error::net("Get \"x\": Connection reset by peer", NetKind::network);
  const std::string invalid = errInvalidRelayConfiguration().message();
  std::vector<std::string> full;
  for (size_t i = 0; i < kMaxRelays; ++i) full.push_back("r" + std::to_string(i));
  return {
      {"sorted by name", 200, relaysJSON({"b", " a ", "c"}), std::nullopt, 0, "ok", {"a", "b", "c"}},
      {"the most relays", 200, relaysJSON(relayNames(kMaxRelays)), std::nullopt, 0, "ok", full},
      {"one relay too many", 200, relaysJSON(relayNames(kMaxRelays + 1)), std::nullopt, 0, invalid, {}},
      {"cut to the active limit", 200, relaysJSON({"c", "a", "b"}), std::nullopt, 2, "ok", {"a", "b"}},
      {"limit above the list", 200, relaysJSON({"b", "a"}), std::nullopt, 5, "ok", {"a", "b"}},
      {"legacy form", 200, R"({"frpc_toml":"[common]"})", std::nullopt, 0, "ok", {"legacy"}},
      {"no relay", 200, R"({"relay_configs":[]})", std::nullopt, 0, invalid, {}},
      {"bad name", 200, relaysJSON({"a/b"}), std::nullopt, 0, invalid, {}},
      {"repeated name", 200, relaysJSON({"a", "a"}), std::nullopt, 0, invalid, {}},
      {"broken off after the value", 200, relaysJSON({"a"}), reset, 0, "ok", {"a"}},
      {"broken off inside the value", 200, relaysJSON({"a"}).substr(0, 30), reset, 0, reset.message(), {}},
      {"not found", 404, "{}", std::nullopt, 0, "control plane returned HTTP 404", {}},
      {"exchange failed", std::nullopt, "", std::nullopt, 0, kRefused.message(), {}},
  };
}

using Fetch = ControlPlaneCallRows<FetchCase>;

TEST_P(Fetch, TakesTheAnswer) {
  const FetchCase& c = GetParam();
  const std::string invalid = errInvalidRelayConfiguration().message();
  scriptOne(http, c.status, c.body, c.bodyError);
  ControlPlane cp(kBase, kToken, enrolled, http);
  auto got = cp.fetch(ctx, RelayRules{.proxy = std::nullopt, .noProxy = "", .maxActiveRelays = c.maxActive},
                      StatusFile(""));
  EXPECT_EQ(got ? "ok" : got.error().message(), c.want);
  if (!got && c.want == invalid) EXPECT_TRUE(got.error().is(errInvalidRelayConfiguration()));
  std::vector<std::string> names;
  if (got) {
    for (const auto& r : *got) names.push_back(r.relayNode);
  }
  EXPECT_EQ(names, c.relays);

  const HttpRequest& req = onlyRequest(http);
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(req.url, std::string(kBase) + "/v1/agent/config");
  EXPECT_FALSE(req.body.has_value());
  EXPECT_EQ(req.headers, credentials(true));
  expectRule(http, c.status, c.status == 200 ? 2097152u : 4096u, c.status == 200);
}

INSTANTIATE_TEST_SUITE_P(Answers, Fetch, testing::ValuesIn(fetchCases()), rowsByName());

TEST_F(ControlPlaneCalls, FetchPreparesTheProxyAndWritesTheStatusFile) {
  auto proxy = parseProxyURL("http://proxy.example:3128");
  ASSERT_TRUE(proxy && *proxy) << (proxy ? "" : proxy.error().message());
  http.answer(200, R"({"relay_configs":[)"
                   R"({"relay_node":"near","server_addr":"10.0.0.1:7000","frpc_toml":"a = 1"},)"
                   R"({"relay_node":"far","server_addr":"relay.example:7000","frpc_toml":"b = 2"},)"
                   R"({"relay_node":"bare","frpc_toml":"c = 3"}],)"
                   R"("plan":{"product_code":"p1","status":"active"}})");
  const std::string statusPath = (dir_ / "status.json").string();
  ControlPlane cp(kBase, kToken, enrolled, http);
  auto got = cp.fetch(ctx, RelayRules{.proxy = **proxy, .noProxy = "10.0.0.1", .maxActiveRelays = 0},
                      StatusFile(statusPath));
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 3u);
  const std::string line = R"(transport.proxyURL = "http://proxy.example:3128")";
  // Sorted: bare, far, near. Only the exempt address keeps its text as sent.
  EXPECT_EQ((*got)[0].frpcToml, line + "\nc = 3");
  EXPECT_EQ((*got)[1].frpcToml, line + "\nb = 2");
  EXPECT_EQ((*got)[2].frpcToml, "a = 1");

  const std::string status = slurp(statusPath);
  EXPECT_TRUE(status.starts_with(std::string(R"({"device_id":")") + kDeviceID +
                                 R"(","online":true,"plan":{"product_code":"p1","product_name":"","status":"active",)"))
      << status;
}

// --- diagnostic submission ---

struct DiagnosticSubmissionCase {
  const char* name;
  std::optional<int> status;
  std::string want;
  bool kept;  // the record is still stored afterwards
};

using DiagnosticSubmission = ControlPlaneCallRows<DiagnosticSubmissionCase>;

TEST_P(DiagnosticSubmission, SendsTheStoredRecordOnce) {
  const DiagnosticSubmissionCase& c = GetParam();
  const std::string record = std::string(R"({"event_id":")") + kDeviceID +
                             R"(","stage":"configuration_fetch","error_code":"configuration_invalid",)"
                             R"("occurred_at":"2026-03-01T18:20:30.5+08:00"})";
  const std::string path = (dir_ / "diagnostic.json").string();
  put(path, record);
  scriptOne(http, c.status, std::string(10000, 'x'));
  ControlPlane cp(kBase, kToken, enrolled, http);
  EXPECT_EQ(outcome(cp.submitDiagnostic(ctx, DiagnosticStore(path))), c.want);
  EXPECT_EQ(fs::exists(path), c.kept);
  const HttpRequest& req = onlyRequest(http);
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.url, std::string(kBase) + "/v1/agent/onboarding-diagnostic");
  EXPECT_EQ(req.headers, withJSON(credentials(true)));
  EXPECT_EQ(req.body.value_or(""), R"({"client_version":")" + version() +
                                       R"(","error_code":"configuration_invalid","event_id":")" + kDeviceID +
                                       R"(","occurred_at":"2026-03-01T18:20:30.5+08:00","platform":")" +
                                       platform::platformName() + R"(","stage":"configuration_fetch"})");
  expectRule(http, c.status, 4096u, false);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, DiagnosticSubmission,
    testing::Values(
        DiagnosticSubmissionCase{"accepted", 202, "ok", false},
        DiagnosticSubmissionCase{"plain success is no acceptance", 200, "diagnostic endpoint returned HTTP 200", true},
        DiagnosticSubmissionCase{"refused", 400, "diagnostic endpoint returned HTTP 400", true},
        DiagnosticSubmissionCase{"exchange failed", std::nullopt, kRefused.message(), true}),
    rowsByName());

TEST_F(ControlPlaneCalls, DiagnosticSubmissionWithoutARecordAsksNothing) {
  ControlPlane cp(kBase, kToken, enrolled, http);
  EXPECT_EQ(outcome(cp.submitDiagnostic(ctx, DiagnosticStore((dir_ / "missing.json").string()))),
            "no pending diagnostic is available");
  put(dir_ / "bad.json", "{}");
  EXPECT_EQ(outcome(cp.submitDiagnostic(ctx, DiagnosticStore((dir_ / "bad.json").string()))),
            "local diagnostic is invalid");
  EXPECT_TRUE(http.sent().empty());
}

}  // namespace
