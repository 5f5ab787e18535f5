// Failures remembered as the latest diagnostic: how each is classified at
// its stage, and what the record in the file then is.
#include "controlplane/failures.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/time_util.h"
#include "base/uuid.h"
#include "controlplane/activation.h"
#include "controlplane/fetch.h"
#include "state/diagnostic.h"

#include "platform_forms.h"
#include "test_support.h"

using namespace tavrin;
namespace fs = std::filesystem;

namespace {

// The stage a text names; a test that names no stage fails.
DiagnosticStage stageNamed(std::string_view text) {
  auto stage = parseDiagnosticStage(text);
  EXPECT_TRUE(stage.has_value()) << text;
  return stage.value_or(DiagnosticStage::agentActivation);
}

// Remembers failures into the diagnostic file at one path. The fallback
// code each case names is the stage's own failure code.
struct Recorder {
  std::string diagnosticPath;
  void rememberDiagnostic(std::string_view stage, std::string_view fallback, const Error* err) const {
    EXPECT_EQ(stageInfo(stageNamed(stage)).failure, fallback) << stage;
    tavrin::rememberDiagnostic(DiagnosticStore(diagnosticPath), stageNamed(stage), err);
  }
};

using DiagnosticFiles = testing_support::ScratchDirTest;

Error refused(int status, std::string code) {
  return toError(ActivationHTTPError{.statusCode = status, .code = std::move(code), .message = "refused"});
}

const char* kValidID = "0f8fad5b-d9cb-469f-a165-70867728950e";

}  // namespace

TEST(DiagnosticErrorCode, ClassifiesByRuleOrder) {
  const Error dns = Error::net(R"(Post "https://cp.invalid/v1/agent/activate": Could not resolve host)", NetKind::dns);
  const Error tls = Error::net(R"(Get "https://127.0.0.1/v1/agent/config": SSL certificate problem)", NetKind::tlsVerify);
  const Error refusedConn = Error::net(R"(Post "http://127.0.0.1:1/x": Connection refused)", NetKind::network);
  const Error cancelled = Error::net(R"(Get "http://127.0.0.1/x": context canceled)", NetKind::network);
  const Error plain = Error::make("control plane returned HTTP 500");
  const Error missing = Error::os("open /x: No such file or directory", 2);

  struct Case {
    const char* name;
    std::string stage;
    std::string fallback;
    std::optional<Error> err;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"allowed activation code", "agent_activation", "activation_failed", refused(403, "device_quota_exceeded"),
       "device_quota_exceeded"},
      {"allowed activation code, wrapped", "agent_activation", "activation_failed",
       Error::wrap("activate: ", refused(403, "device_record_limit_exceeded")), "device_record_limit_exceeded"},
      {"activation without code", "agent_activation", "activation_failed", refused(500, ""), "activation_failed"},
      {"activation code outside the set", "agent_activation", "activation_failed", refused(400, "bad_request"),
       "activation_failed"},
      {"activation code not allowed at the stage", "first_ip_report", "ip_report_failed",
       refused(403, "device_quota_exceeded"), "ip_report_failed"},
      {"invalid relays at fetch", "configuration_fetch", "configuration_fetch_failed",
       errInvalidRelayConfiguration(), "configuration_invalid"},
      {"invalid relays at fetch, wrapped", "configuration_fetch", "configuration_fetch_failed",
       Error::wrap("fetch: ", errInvalidRelayConfiguration()), "configuration_invalid"},
      {"invalid relays at address report", "first_ip_report", "ip_report_failed", errInvalidRelayConfiguration(),
       "ip_report_failed"},
      {"a copy of the text is not the distinguished error", "configuration_fetch", "configuration_fetch_failed",
       Error::make("control plane returned an invalid relay configuration"), "configuration_fetch_failed"},
      {"certificate at activation", "agent_activation", "activation_failed", tls, "tls_verification_failed"},
      {"certificate at fetch, wrapped", "configuration_fetch", "configuration_fetch_failed",
       Error::wrap("fetch: ", tls), "tls_verification_failed"},
      {"dns at address report", "first_ip_report", "ip_report_failed", dns, "dns_resolution_failed"},
      {"dns at fetch", "configuration_fetch", "configuration_fetch_failed", dns, "dns_resolution_failed"},
      {"refused at activation", "agent_activation", "activation_failed", refusedConn, "network_unreachable"},
      {"cancelled exchange", "configuration_fetch", "configuration_fetch_failed", cancelled, "network_unreachable"},
      // Network kinds win even where the stage does not allow them.
      {"dns at tunnel start", "tunnel_start", "tunnel_start_failed", dns, "dns_resolution_failed"},
      {"certificate at tunnel runtime", "tunnel_runtime", "tunnel_exited", tls, "tls_verification_failed"},
      {"network at tunnel runtime", "tunnel_runtime", "tunnel_exited", refusedConn, "network_unreachable"},
      {"plain error", "configuration_fetch", "configuration_fetch_failed", plain, "configuration_fetch_failed"},
      {"file error", "tunnel_start", "tunnel_start_failed", Error::wrap("write: ", missing), "tunnel_start_failed"},
      {"absent error", "tunnel_runtime", "tunnel_exited", std::nullopt, "tunnel_exited"},
  };
  for (const auto& c : cases) {
    const DiagnosticStage stage = stageNamed(c.stage);
    EXPECT_EQ(stageInfo(stage).failure, c.fallback) << c.name;
    EXPECT_EQ(diagnosticErrorCode(stage, c.err ? &*c.err : nullptr), c.want) << c.name;
  }
}

TEST_F(DiagnosticFiles, RecordsAClassifiedFailure) {
  Recorder a;
  a.diagnosticPath = path("state/diagnostic.json");
  const Error err = Error::wrap("activate: ", refused(403, "device_quota_exceeded"));
  const Timestamp before = Timestamp::nowUTC();
  a.rememberDiagnostic("agent_activation", "activation_failed", &err);

  const std::string bytes = slurp(a.diagnosticPath);
  auto d = readLocalDiagnostic(a.diagnosticPath);
  ASSERT_TRUE(d.has_value()) << d.error().message();
  EXPECT_TRUE(matchesUUIDPattern(d->eventID)) << d->eventID;
  EXPECT_EQ(d->eventID.find_first_of("ABCDEF"), std::string::npos);
  EXPECT_EQ(d->stage, DiagnosticStage::agentActivation);
  EXPECT_EQ(d->errorCode, "device_quota_exceeded");
  EXPECT_EQ(d->occurredAt.offsetSeconds, 0);
  EXPECT_GE(d->occurredAt.unixSeconds, before.unixSeconds);
  // The file is exactly the encoded record: compact, in field order, one line feed.
  EXPECT_EQ(bytes, R"({"event_id":")" + d->eventID +
                       R"(","stage":"agent_activation","error_code":"device_quota_exceeded","occurred_at":")" +
                       formatRFC3339(d->occurredAt) + "\"}\n");
  testing_support::expectPrivatePath(a.diagnosticPath, false);
}

TEST_F(DiagnosticFiles, BlankPathTouchesNothing) {
  Recorder a;
  a.diagnosticPath = " \t";
  const Error err = Error::make("boom");
  a.rememberDiagnostic("tunnel_runtime", "tunnel_exited", &err);
  // Taken as a path, the blank text would have named a file in the working directory.
  EXPECT_FALSE(fs::exists(" \t"));
  if (fs::exists(" \t")) fs::remove(" \t");
}

TEST_F(DiagnosticFiles, RepetitionKeepsTheFirstRecord) {
  Recorder a;
  a.diagnosticPath = path("diagnostic.json");
  const Error err = Error::net("Get \"http://127.0.0.1:1/\": Connection refused", NetKind::network);
  a.rememberDiagnostic("configuration_fetch", "configuration_fetch_failed", &err);
  const std::string first = slurp(a.diagnosticPath);
  ASSERT_FALSE(first.empty());

  // Another error of the same class, even wrapped differently, is the same stage and code.
  const Error again = Error::wrap("fetch: ", Error::net("Get \"x\": timeout", NetKind::network));
  a.rememberDiagnostic("configuration_fetch", "configuration_fetch_failed", &again);
  EXPECT_EQ(slurp(a.diagnosticPath), first);
}

TEST_F(DiagnosticFiles, ChangeOfCodeWritesANewRecordEachTime) {
  Recorder a;
  a.diagnosticPath = path("diagnostic.json");
  const Error dns = Error::net("Post \"https://cp.invalid/\": Could not resolve host", NetKind::dns);
  std::vector<LocalDiagnostic> seen;
  auto remember = [&](std::string_view stage, std::string_view fallback, const Error* e) {
    a.rememberDiagnostic(stage, fallback, e);
    auto d = readLocalDiagnostic(a.diagnosticPath);
    ASSERT_TRUE(d.has_value());
    seen.push_back(*d);
  };
  remember("first_ip_report", "ip_report_failed", nullptr);    // A
  remember("first_ip_report", "ip_report_failed", &dns);       // B: same stage, other code
  remember("first_ip_report", "ip_report_failed", nullptr);    // A again
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].errorCode, "ip_report_failed");
  EXPECT_EQ(seen[1].errorCode, "dns_resolution_failed");
  EXPECT_EQ(seen[2].errorCode, "ip_report_failed");
  EXPECT_NE(seen[0].eventID, seen[1].eventID);
  EXPECT_NE(seen[1].eventID, seen[2].eventID);
  EXPECT_NE(seen[0].eventID, seen[2].eventID);
}

TEST_F(DiagnosticFiles, UnrecordableCodesLeaveTheStoredRecord) {
  Recorder a;
  a.diagnosticPath = path("diagnostic.json");
  a.rememberDiagnostic("tunnel_runtime", "tunnel_exited", nullptr);
  const std::string stored = slurp(a.diagnosticPath);
  ASSERT_NE(stored.find(R"("error_code":"tunnel_exited")"), std::string::npos);

  const Error tls = Error::net("x", NetKind::tlsVerify);
  const Error net = Error::net("x", NetKind::network);
  const Error dns = Error::net("x", NetKind::dns);
  for (const Error* e : {&tls, &net, &dns}) {
    a.rememberDiagnostic("tunnel_start", "tunnel_start_failed", e);
    a.rememberDiagnostic("tunnel_runtime", "tunnel_exited", e);
  }
  EXPECT_EQ(slurp(a.diagnosticPath), stored);
  // A code of another stage is not one of this stage's.
  DiagnosticStore(a.diagnosticPath).record(DiagnosticStage::tunnelRuntime, "tunnel_start_failed");
  EXPECT_EQ(slurp(a.diagnosticPath), stored);
}

TEST_F(DiagnosticFiles, InvalidStoredFileIsReplaced) {
  Recorder a;
  a.diagnosticPath = path("diagnostic.json");
  // Same stage and code as the failure below, but with a key the record does not name.
  put(a.diagnosticPath,
            R"({"event_id":"0f8fad5b-d9cb-469f-a165-70867728950e","stage":"tunnel_start","error_code":"tunnel_start_failed","occurred_at":"2026-01-01T00:00:00Z","extra":1})");
  const Error err = Error::make("exec: \"frpc\": executable file not found");
  a.rememberDiagnostic("tunnel_start", "tunnel_start_failed", &err);
  auto d = readLocalDiagnostic(a.diagnosticPath);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->errorCode, "tunnel_start_failed");
  EXPECT_NE(d->eventID, kValidID);
}

TEST_F(DiagnosticFiles, FailedWriteIsLoggedAsWarning) {
  Recorder a;
  put(path("plain-file"), "x");
  // A regular file where a directory should be: the write cannot succeed, even as root.
  a.diagnosticPath = path("plain-file/diagnostic.json");
  ::testing::internal::CaptureStderr();
  a.rememberDiagnostic("tunnel_runtime", "tunnel_exited", nullptr);
  const std::string logged = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(logged.find(" WARN write structured diagnostic failed error="), std::string::npos) << logged;
  EXPECT_NE(logged.find("plain-file"), std::string::npos) << logged;
  EXPECT_EQ(logged.find('\n'), logged.size() - 1) << "one line: " << logged;
}
