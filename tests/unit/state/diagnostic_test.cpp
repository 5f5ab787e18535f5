#include "state/diagnostic.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/time_util.h"

#include "platform_forms.h"
#include "test_support.h"

using namespace tavrin;
namespace fs = std::filesystem;

namespace {

using DiagnosticFiles = testing_support::ScratchDirTest;

const char* kValidID = "0f8fad5b-d9cb-469f-a165-70867728950e";

std::string diagnosticJSON(const std::string& id, const std::string& stage, const std::string& code,
                           const std::string& at) {
  return R"({"event_id":")" + id + R"(","stage":")" + stage + R"(","error_code":")" + code +
         R"(","occurred_at":")" + at + R"("})";
}

// Every stage the agent records a failure at.
constexpr DiagnosticStage kEveryStage[] = {DiagnosticStage::agentActivation, DiagnosticStage::ipReport,
                                           DiagnosticStage::configurationFetch, DiagnosticStage::tunnelStart,
                                           DiagnosticStage::tunnelRuntime};

}  // namespace

TEST(DiagnosticStages, HoldsExactlyTheNineteenPairs) {
  const std::map<std::string, std::set<std::string>, std::less<>> want = {
      {"agent_activation",
       {"activation_failed", "device_quota_exceeded", "device_record_limit_exceeded", "invalid_oem_voucher",
        "internal_error", "network_unreachable", "dns_resolution_failed", "tls_verification_failed"}},
      {"first_ip_report", {"ip_report_failed", "network_unreachable", "dns_resolution_failed", "tls_verification_failed"}},
      {"configuration_fetch",
       {"configuration_fetch_failed", "configuration_invalid", "network_unreachable", "dns_resolution_failed",
        "tls_verification_failed"}},
      {"tunnel_start", {"tunnel_start_failed"}},
      {"tunnel_runtime", {"tunnel_exited"}},
  };
  std::map<std::string, std::set<std::string>, std::less<>> table;
  size_t pairs = 0;
  for (DiagnosticStage stage : kEveryStage) {
    const DiagnosticStageInfo& s = stageInfo(stage);
    table[std::string(s.text)].insert(s.codes.begin(), s.codes.end());
    pairs += s.codes.size();
  }
  EXPECT_EQ(table, want);
  EXPECT_EQ(pairs, 19u);
  // What the recorder checks allows exactly these pairs.
  std::set<std::string, std::less<>> everyCode{"somewhere_else"};
  for (const auto& [stage, codes] : want) everyCode.insert(codes.begin(), codes.end());
  for (DiagnosticStage stage : kEveryStage) {
    for (const std::string& code : everyCode) {
      EXPECT_EQ(stageAllows(stage, code), want.at(std::string(stageText(stage))).contains(code))
          << stageText(stage) << " " << code;
    }
  }
}

TEST(DiagnosticStages, TextsNameTheirStagesAndNothingElseNamesOne) {
  const std::map<std::string, std::string> failures = {
      {"agent_activation", "activation_failed"},   {"first_ip_report", "ip_report_failed"},
      {"configuration_fetch", "configuration_fetch_failed"}, {"tunnel_start", "tunnel_start_failed"},
      {"tunnel_runtime", "tunnel_exited"},
  };
  size_t count = 0;
  for (DiagnosticStage stage : kEveryStage) {
    const DiagnosticStageInfo& s = stageInfo(stage);
    ++count;
    EXPECT_EQ(s.stage, stage);
    EXPECT_EQ(stageText(s.stage), s.text);
    EXPECT_EQ(&stageInfo(s.stage), &s) << s.text;
    EXPECT_EQ(parseDiagnosticStage(s.text), s.stage) << s.text;
    EXPECT_EQ(failures.at(std::string(s.text)), s.failure) << s.text;
    EXPECT_TRUE(stageAllows(s.stage, s.failure)) << s.text;
  }
  EXPECT_EQ(count, failures.size());
  for (std::string_view other : {"", "somewhere", "no_such_stage", "onboarding", "Agent_Activation",
                                 "tunnel_runtime ", "agent_activation\n"}) {
    EXPECT_FALSE(parseDiagnosticStage(other).has_value()) << other;
  }
}

TEST(EncodeLocalDiagnostic, WritesCompactFieldOrderAndTrimmedFraction) {
  auto at = parseRFC3339("2026-03-01T10:20:30.500000000Z");
  ASSERT_TRUE(at.has_value());
  LocalDiagnostic d{
      .eventID = kValidID, .stage = DiagnosticStage::tunnelRuntime, .errorCode = "tunnel_exited", .occurredAt = *at};
  EXPECT_EQ(encodeLocalDiagnostic(d),
            R"({"event_id":"0f8fad5b-d9cb-469f-a165-70867728950e","stage":"tunnel_runtime","error_code":"tunnel_exited","occurred_at":"2026-03-01T10:20:30.5Z"})"
            "\n");
  d.occurredAt = *parseRFC3339("2026-03-01T10:20:30Z");
  EXPECT_NE(encodeLocalDiagnostic(d).find(R"("occurred_at":"2026-03-01T10:20:30Z"})"), std::string::npos);
}

TEST_F(DiagnosticFiles, ReadAcceptsOrRejectsStoredTexts) {
  const std::string at = "2026-03-01T10:20:30.25Z";
  struct Case {
    const char* name;
    std::string content;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"as written", diagnosticJSON(kValidID, "agent_activation", "activation_failed", at) + "\n", true},
      {"upper-case digits", diagnosticJSON("0F8FAD5B-D9CB-469F-A165-70867728950E", "agent_activation",
                                           "internal_error", at), true},
      {"no version bits tested", diagnosticJSON("00000000-0000-0000-0000-000000000000", "tunnel_start",
                                                "tunnel_start_failed", at), true},
      {"urn form", diagnosticJSON(std::string("urn:uuid:") + kValidID, "tunnel_start", "tunnel_start_failed", at),
       true},
      {"urn form in capitals", diagnosticJSON(std::string("URN:UUID:") + kValidID, "tunnel_start",
                                              "tunnel_start_failed", at), true},
      {"braces", diagnosticJSON(std::string("{") + kValidID + "}", "tunnel_start", "tunnel_start_failed", at), true},
      {"any enclosing characters", diagnosticJSON(std::string("(") + kValidID + "]", "tunnel_start",
                                                  "tunnel_start_failed", at), true},
      {"bare digits", diagnosticJSON("0f8fad5bd9cb469fa16570867728950e", "tunnel_start", "tunnel_start_failed", at),
       true},
      {"key in other case", R"({"EVENT_ID":"0f8fad5b-d9cb-469f-a165-70867728950e","Stage":"tunnel_runtime","error_code":"tunnel_exited","OCCURRED_AT":"2026-03-01T10:20:30Z"})", true},
      {"offset kept", diagnosticJSON(kValidID, "tunnel_runtime", "tunnel_exited", "2026-03-01T18:20:30+08:00"), true},
      {"anything after the first value", diagnosticJSON(kValidID, "tunnel_runtime", "tunnel_exited", at) + "}{garbage",
       true},
      {"extra key", R"({"event_id":"0f8fad5b-d9cb-469f-a165-70867728950e","stage":"tunnel_runtime","error_code":"tunnel_exited","occurred_at":"2026-03-01T10:20:30Z","message":"x"})", false},
      {"37-character id", diagnosticJSON(std::string(kValidID) + "0", "tunnel_runtime", "tunnel_exited", at), false},
      {"hyphen misplaced", diagnosticJSON("0f8fad5bd-9cb-469f-a165-70867728950e", "tunnel_runtime", "tunnel_exited", at),
       false},
      {"non-hex digit", diagnosticJSON("0f8fad5b-d9cb-469f-a165-70867728950g", "tunnel_runtime", "tunnel_exited", at),
       false},
      {"urn prefix misspelt", diagnosticJSON(std::string("urn:uuld:") + kValidID, "tunnel_runtime", "tunnel_exited", at),
       false},
      {"empty id", diagnosticJSON("", "tunnel_runtime", "tunnel_exited", at), false},
      {"pair outside the table", diagnosticJSON(kValidID, "tunnel_start", "activation_failed", at), false},
      {"unknown stage", diagnosticJSON(kValidID, "onboarding", "tunnel_exited", at), false},
      {"code in other case", diagnosticJSON(kValidID, "tunnel_runtime", "Tunnel_Exited", at), false},
      {"missing time", R"({"event_id":"0f8fad5b-d9cb-469f-a165-70867728950e","stage":"tunnel_runtime","error_code":"tunnel_exited"})", false},
      {"null time", R"({"event_id":"0f8fad5b-d9cb-469f-a165-70867728950e","stage":"tunnel_runtime","error_code":"tunnel_exited","occurred_at":null})", false},
      {"zero time", diagnosticJSON(kValidID, "tunnel_runtime", "tunnel_exited", "0001-01-01T00:00:00Z"), false},
      {"time without zone", diagnosticJSON(kValidID, "tunnel_runtime", "tunnel_exited", "2026-03-01T10:20:30"), false},
      {"lower-case zone letter", diagnosticJSON(kValidID, "tunnel_runtime", "tunnel_exited", "2026-03-01T10:20:30z"),
       false},
      {"number for a text", R"({"event_id":"0f8fad5b-d9cb-469f-a165-70867728950e","stage":7,"error_code":"tunnel_exited","occurred_at":"2026-03-01T10:20:30Z"})", false},
      {"null object", "null", false},
      {"array", "[]", false},
      {"not JSON", "event_id=1", false},
      {"cut short", diagnosticJSON(kValidID, "tunnel_runtime", "tunnel_exited", at).substr(0, 40), false},
      {"empty file", "", false},
  };
  const std::string p = path("diagnostic.json");
  for (const auto& c : cases) {
    put(p, c.content);
    auto d = readLocalDiagnostic(p);
    EXPECT_EQ(d.has_value(), c.ok) << c.name;
    if (!d) {
      EXPECT_EQ(d.error().message(), "local diagnostic is invalid") << c.name;
      EXPECT_EQ(d.error().cause(), nullptr) << c.name;
      EXPECT_FALSE(d.error().notExist()) << c.name;
    }
  }
}

TEST_F(DiagnosticFiles, ReadKeepsTheFieldsAsStored) {
  const std::string p = path("diagnostic.json");
  put(p, diagnosticJSON(std::string("URN:uuid:") + kValidID, "configuration_fetch", "configuration_invalid",
                              "2026-03-01T18:20:30.123456789+08:00"));
  auto d = readLocalDiagnostic(p);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->eventID, std::string("URN:uuid:") + kValidID);
  EXPECT_EQ(d->stage, DiagnosticStage::configurationFetch);
  EXPECT_EQ(d->errorCode, "configuration_invalid");
  EXPECT_EQ(d->occurredAt.offsetSeconds, 8 * 3600);
  EXPECT_EQ(formatRFC3339(d->occurredAt), "2026-03-01T18:20:30.123456789+08:00");
}

TEST_F(DiagnosticFiles, ReadLooksAtTheFirstSixteenKiB) {
  const std::string p = path("diagnostic.json");
  const std::string record = diagnosticJSON(kValidID, "tunnel_runtime", "tunnel_exited", "2026-03-01T10:20:30Z");
  // White space inside the object moves its closing brace to a chosen byte.
  auto objectEndingAt = [&](size_t end) {
    std::string s = record;
    s.insert(1, std::string(end - record.size(), ' '));
    return s;
  };
  struct Case {
    const char* name;
    std::string content;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"ends on the last byte, padding after", objectEndingAt(16384) + std::string(5000, 'x'), true},
      {"ends well inside, long padding after", record + "\n" + std::string(40000, ' '), true},
      {"ends one byte too late", objectEndingAt(16385), false},
      {"ends far beyond", objectEndingAt(20000) + "\n", false},
  };
  for (const auto& c : cases) {
    put(p, c.content);
    auto d = readLocalDiagnostic(p);
    EXPECT_EQ(d.has_value(), c.ok) << c.name;
    if (!d) {
      EXPECT_EQ(d.error().message(), "local diagnostic is invalid") << c.name;
    }
  }
}

TEST_F(DiagnosticFiles, ReadReturnsTheOpenErrorUnchanged) {
  const std::string missing = path("missing.json");
  auto d = readLocalDiagnostic(missing);
  ASSERT_FALSE(d.has_value());
  EXPECT_TRUE(d.error().notExist());
  EXPECT_EQ(d.error().message(), "open " + missing + ": " + TAVRIN_OS_TEXT("No such file or directory", ERROR_FILE_NOT_FOUND));

  // A directory opens but cannot be read: that is an invalid record, not an open failure.
  auto dir = readLocalDiagnostic(dir_.string());
  ASSERT_FALSE(dir.has_value());
  EXPECT_EQ(dir.error().message(), "local diagnostic is invalid");
}
