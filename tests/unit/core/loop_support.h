// Shared pieces of the supervision loop tests: an agent's settings in a
// scratch folder, the control-plane requests by name, the stored diagnostic.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/cancel.h"
#include "core/agent.h"
#include "core/settings.h"
#include "fake_http_client.h"
#include "state/diagnostic.h"
#include "test_support.h"

namespace tavrin::testing_support {

inline constexpr const char* kLoopBase = "https://cp.example.com/base";
inline constexpr const char* kLoopDeviceID = "0f8fad5b-d9cb-469f-a165-70867728950e";
inline constexpr const char* kActivate = "POST /v1/agent/activate";
inline constexpr const char* kReport = "POST /v1/agent/ip-report";
inline constexpr const char* kFetch = "GET /v1/agent/config";

// A configuration answer with one relay "a" whose TOML is `toml`.
inline std::string oneRelay(std::string_view toml) {
  return R"({"relay_configs":[{"relay_node":"a","server_addr":"relay.example:7000","frpc_toml":")" +
         std::string(toml) + R"("}]})";
}

// The stored diagnostic as "stage/code", or the error of reading it.
inline std::string storedDiagnostic(const std::string& path) {
  auto d = readLocalDiagnostic(path);
  if (!d) return d.error().message();
  return std::string(stageText(d->stage)) + "/" + d->errorCode;
}

// An agent over a fake HttpClient of its own, kept at hand as `http`.
struct AgentOverFake {
  explicit AgentOverFake(Settings s) : AgentOverFake(std::move(s), std::make_unique<FakeHttpClient>()) {}

  FakeHttpClient& http;
  Agent agent;

 private:
  AgentOverFake(Settings s, std::unique_ptr<FakeHttpClient> owned)
      : http(*owned), agent(std::move(s), std::move(owned)) {}
};

class LoopTest : public ScratchDirTest {
 protected:
  // Every file of the agent in the scratch folder; frpc is `frpc` there.
  Settings settings(std::string deviceID) const {
    Settings s;
    s.apiURL = kLoopBase;
    s.deviceToken = "tok-1";
    s.deviceID = std::move(deviceID);
    s.deviceIDFile = path("device-id");
    s.installationID = "inst-1";
    s.frpcPath = path("frpc");
    s.configPath = path("frpc.toml");
    s.statusPath = path("status.json");
    s.diagnosticPath = path("diagnostic.json");
    return s;
  }

  std::string diagnostic() const { return storedDiagnostic(path("diagnostic.json")); }

  // The stored diagnostic is `want` (as storedDiagnostic gives it; empty:
  // none is stored). It is removed then, for the next run.
  void expectDiagnosticThenClear(const std::string& want) const {
    if (want.empty()) {
      EXPECT_FALSE(std::filesystem::exists(path("diagnostic.json")));
    } else {
      EXPECT_EQ(diagnostic(), want);
    }
    std::filesystem::remove(path("diagnostic.json"));
  }
};

}  // namespace tavrin::testing_support
