// The vendor's control plane as the agent calls it: the request conventions
// (base URL, credentials) and the four operations. Every call goes through
// the one HttpClient; what an operation reads or writes besides the answer
// shows in its parameters.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "http/client.h"
#include "http/proxy.h"
#include "state/diagnostic.h"
#include "state/status.h"
#include "tunnel/relay.h"

namespace tavrin {

// What a device presents when it enrols.
struct Enrolment {
  std::string installationID;
  std::string oemVoucher;    // may be empty
  std::string deviceIDFile;  // where the assigned id is stored
};

// How a fetched relay list is prepared for the tunnel clients.
struct RelayRules {
  std::optional<ParsedURL> proxy;  // injected into each relay's TOML where it applies
  std::string noProxy;             // bypass list for the relays' server addresses
  int maxActiveRelays = 0;         // 0: no limit
};

class ControlPlane {
 public:
  // `baseURL` without trailing slashes; `deviceID` may be empty until
  // activation assigns one.
  ControlPlane(std::string baseURL, std::string deviceToken, std::string deviceID, HttpClient& http)
      : baseURL_(std::move(baseURL)), deviceToken_(std::move(deviceToken)), deviceID_(std::move(deviceID)),
        http_(http) {}

  const std::string& deviceID() const { return deviceID_; }
  // True while the device holds an assigned id that its device-id file does
  // not: the save failed after the control plane had assigned it.
  bool deviceIDUnsaved() const { return deviceIDUnsaved_; }
  // Tries again to store a held id in the enrolment's device-id file.
  Result<void> saveDeviceID(const Enrolment& enrolment);

  // Sets "Authorization: Bearer <token>" and, once the device has an id,
  // "X-Tavrin-Device-Id", both as credentials.
  void authorizeRequest(HttpRequest& req) const;
  // A request to the base URL + path with the credentials; a JSON body also
  // gets "Content-Type: application/json".
  HttpRequest newControlPlaneRequest(std::string method, std::string_view path,
                                     std::optional<std::string> jsonBody) const;

  // Enrols the device; on success the assigned id is stored in the
  // enrolment's device-id file and used from then on. Nothing is asked
  // while that file cannot be written. An id whose save fails is still held
  // and used for the rest of the run (with the save's error returned), so
  // the device is never enrolled twice by one run.
  Result<void> activate(CancelContext& ctx, const Enrolment& enrolment);
  // Reports the device's global IPv6 address (or an empty text).
  Result<void> reportIP(CancelContext& ctx);
  // The same with the address already chosen (globalIPv6's text).
  Result<void> reportIP(CancelContext& ctx, const std::string& ipv6);
  // The relay list, checked, prepared by `rules`, sorted by name and cut to
  // the relay limit; a good answer also rewrites `status`.
  Result<std::vector<RelayConfiguration>> fetch(CancelContext& ctx, const RelayRules& rules,
                                                const StatusFile& status);
  // Sends the stored diagnostic once and removes it when it was accepted.
  Result<void> submitDiagnostic(CancelContext& ctx, const DiagnosticStore& store);

 private:
  std::string baseURL_;
  std::string deviceToken_;
  std::string deviceID_;
  bool deviceIDUnsaved_ = false;
  HttpClient& http_;
};

}  // namespace tavrin
