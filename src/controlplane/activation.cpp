// Device activation: one enrolment attempt, and how a refusal is read,
// shown and retried.
#include "controlplane/activation.h"

#include <chrono>
#include <optional>

#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/log.h"
#include "base/text.h"
#include "base/uuid.h"
#include "controlplane/call.h"
#include "controlplane/control_plane.h"
#include "platform/platform.h"

namespace tavrin {

namespace {

constexpr size_t kSuccessBodyLimit = 65536;

constexpr std::string_view kQuotaCode = "device_quota_exceeded";
constexpr std::string_view kRecordLimitCode = "device_record_limit_exceeded";

}  // namespace

std::string ActivationHTTPError::text() const {
  std::string text = "control plane activation returned HTTP " + std::to_string(statusCode);
  if (code.empty()) return text;  // a message without an accepted code is never shown
  text += " (" + code + ")";
  if (!message.empty()) text += ": " + message;
  return text;
}

tavrin::Error toError(const ActivationHTTPError& e) {
  return tavrin::Error::withDetail<ActivationHTTPError>(e.text(), e);
}

bool matchesErrorCodePattern(std::string_view s) {
  if (s.empty() || s.size() > 64) return false;
  for (char c : s) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::string cleanControlPlaneMessage(std::string_view text) {
  std::string joined;
  for (std::string_view piece : splitFields(text)) {
    if (!joined.empty()) joined += ' ';
    joined += piece;
  }
  return cutText(joined, kEchoLimit);
}

ActivationHTTPError parseActivationHTTPError(int status, std::string_view body) {
  ActivationHTTPError out;
  out.statusCode = status;

  auto doc = JSONDocument::parse(body);
  if (!doc) return out;

  std::string code;
  std::string message;
  auto error = [&](json_object* v) {
    return decodeObject(v, "activation error",
                        {textField("code", "error.code", code), textField("message", "error.message", message)});
  };
  auto decoded = decodeObject(doc->root(), "activation error body", {{"error", error}});
  // Any part of the wrong shape discards the whole body: the status alone
  // is all that is trusted then.
  if (!decoded) return out;

  std::string lowered = asciiLower(trimSpace(code));
  if (matchesErrorCodePattern(lowered)) out.code = std::move(lowered);
  out.message = cleanControlPlaneMessage(message);
  return out;
}

Nanos activationRetryDelay(const tavrin::Error& err) {
  using namespace std::chrono_literals;
  if (const auto* e = err.as<ActivationHTTPError>()) {
    if (e->code == kQuotaCode || e->code == kRecordLimitCode) return 300s;
  }
  return 10s;
}

std::string activationFailureAction(const tavrin::Error& err) {
  const auto* e = err.as<ActivationHTTPError>();
  if (!e) return "";
  if (e->code == kQuotaCode) return "请购买套餐，或在控制台永久删除不再使用的设备后重试";
  if (e->code == kRecordLimitCode) return "请联系管理员调整设备档案安全上限后重试";
  return "";
}

Result<void> ControlPlane::activate(CancelContext& ctx, const Enrolment& enrolment) {
  // An id that could not be stored would be lost with this run, and the
  // next attempt would enrol the device anew, on the vendor's quota: check
  // first that there is a file to keep it in, and that it can be written.
  if (isBlank(device_.file())) return fail("--device-id-file is required for automatic activation");
  if (auto storable = device_.checkStorable(); !storable) return storable;
  const HttpRequest req = newControlPlaneRequest(
      "POST", "/v1/agent/activate",
      callBody({{"installation_id", enrolment.installationID},
                {"oem_voucher", enrolment.oemVoucher},
                {"platform", platform::platformName()}}));
  // Both answers are JSON whose first value is all that counts.
  auto answer = callControlPlane(
      http_, ctx, req, CallRules{.successLimit = kSuccessBodyLimit, .successJson = true, .readsRefusal = true});
  if (!answer) return fail(answer.error());
  if (answer->status != 200) return fail(toError(parseActivationHTTPError(answer->status, answer->body)));

  // The control plane has assigned an id by now; every check below still
  // comes before anything is written or used.
  auto doc = JSONDocument::parse(answer->body);
  if (!doc) return fail(doc.error());
  std::string id;
  auto decoded = decodeObject(doc->root(), "activation response", {textField("device_id", "device_id", id)});
  if (!decoded) return fail(decoded.error());

  if (!matchesUUIDPattern(id)) return fail("control plane returned an invalid device id");
  // Held even when its save fails: asking again would enrol a second device.
  if (auto saved = device_.assign(id); !saved) return saved;
  logInfo("device activated", {attr("device_id", id)});
  return {};
}

}  // namespace tavrin
