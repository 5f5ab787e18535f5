// The vendor's control plane as the agent calls it: the request conventions
// (base URL, credentials) and the four operations. Every call goes through
// the one HttpClient; what an operation reads or writes besides the answer
// shows in its parameters, but for the device identity that every call
// presents and activation assigns. Each step that is not an exchange lives
// in its own layer: the id and the files in the state layer, the relay
// list's preparation in the tunnel layer.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "http/client.h"
#include "state/device_identity.h"
#include "state/diagnostic.h"
#include "state/status.h"
#include "tunnel/relay_preparation.h"

namespace tavrin {

// What a device presents when it enrols.
struct Enrolment {
  std::string installationID;
  std::string oemVoucher;  // may be empty
};

class ControlPlane {
 public:
  // `baseURL` without trailing slashes. The calls present `device`'s id
  // once it has one; activation assigns it there.
  ControlPlane(std::string baseURL, std::string deviceToken, DeviceIdentity& device, HttpClient& http)
      : baseURL_(std::move(baseURL)), deviceToken_(std::move(deviceToken)), device_(device), http_(http) {}

  // A request to the base URL + path with the credentials: "Authorization:
  // Bearer <token>" and, once the device has an id, "X-Tavrin-Device-Id".
  // A JSON body also gets "Content-Type: application/json".
  HttpRequest newControlPlaneRequest(std::string method, std::string_view path,
                                     std::optional<std::string> jsonBody) const;

  // Enrols the device; on success the assigned id is stored in the
  // identity's device-id file and used from then on. Nothing is asked
  // while that file cannot be written. An id whose save fails is still held
  // and used for the rest of the run (with the save's error returned), so
  // the device is never enrolled twice by one run.
  Result<void> activate(CancelContext& ctx, const Enrolment& enrolment);
  // Reports the device's global IPv6 address (or an empty text).
  Result<void> reportIP(CancelContext& ctx);
  // The same with the address already chosen (globalIPv6's text).
  Result<void> reportIP(CancelContext& ctx, const std::string& ipv6);
  // The relay list, checked, prepared by `rules` (prepareRelays), with
  // `status` rewritten for a good answer, then sorted by name and cut to
  // the relay limit (selectActiveRelays).
  Result<std::vector<RelayConfiguration>> fetch(CancelContext& ctx, const RelayRules& rules,
                                                const StatusFile& status);
  // Sends the stored diagnostic once and removes it when it was accepted.
  Result<void> submitDiagnostic(CancelContext& ctx, const DiagnosticStore& store);

 private:
  std::string baseURL_;
  std::string deviceToken_;
  DeviceIdentity& device_;
  HttpClient& http_;
};

}  // namespace tavrin
