// The agent record: settings and run-time state, built once by loadArgs.
// After start only deviceID changes (set by a successful activation).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "base/time_util.h"
#include "http/client.h"
#include "http/proxy.h"

namespace tavrin {

struct RelayConfiguration;
struct PlanStatus;
struct TunnelGroup;
struct ManagedProcess;

struct Agent {
  std::string apiURL;
  std::string deviceToken;
  std::string deviceID;
  std::string deviceIDFile;
  std::string installationID;
  std::string installationIDFile;
  std::string oemVoucher;
  std::string frpcPath;
  std::string configPath;
  std::string statusPath;
  std::string diagnosticPath;
  bool submitDiagnostics = false;
  Nanos refresh = std::chrono::seconds(30);
  int maxActiveRelays = 0;
  std::optional<ParsedURL> proxyURL;
  std::string noProxy;
  std::shared_ptr<HttpClient> httpClient;

  // ---- requests (http/request.cpp) ----
  // Sets "Authorization: Bearer <token>" and, when deviceID is set,
  // "X-Tavrin-Device-Id".
  void authorizeRequest(HttpRequest& req) const;
  // A request to apiURL + path with the credentials; a JSON body also gets
  // "Content-Type: application/json".
  HttpRequest newControlPlaneRequest(std::string method, std::string_view path,
                                     std::optional<std::string> jsonBody) const;

  // ---- control-plane operations (controlplane/) ----
  Result<void> activate(CancelContext& ctx);
  Result<void> reportIP(CancelContext& ctx);
  Result<std::vector<RelayConfiguration>> fetch(CancelContext& ctx);

  // ---- tunnel clients (tunnel/) ----
  std::string relayConfigPath(std::string_view relay, size_t count) const;
  Result<TunnelGroup> startGroup(const std::vector<RelayConfiguration>& relays);

  // ---- local state (state/) ----
  Result<void> writeLocalStatus(const std::optional<PlanStatus>& plan) const;
  void rememberDiagnostic(std::string_view stage, std::string_view fallbackCode, const Error* err) const;
  Result<void> submitDiagnostic(CancelContext& ctx);

  // ---- supervision loop (core/loop.cpp) ----
  // Returns the cancellation error when stopped by cancellation, or the
  // error of a tunnel client group that failed to start.
  Error run(CancelContext& ctx);

 private:
  void reportAddress(CancelContext& ctx);
};

// A sleep that ends early on cancellation: true when the whole duration passed.
bool wait(CancelContext& ctx, Nanos d);

}  // namespace tavrin
