// The one-shot diagnostic submission: send the stored record once and clear
// it only when the control plane has taken it.
#include <map>
#include <string>

#include "base/json_writer.h"
#include "base/version.h"
#include "controlplane/control_plane.h"
#include "platform/platform.h"
#include "state/diagnostic.h"

namespace tavrin {

namespace {

constexpr int kDiagnosticAccepted = 202;
// Whatever the answer, only this much of its body is read, and then dropped.
constexpr size_t kDiagnosticAnswerLimit = 4096;

}  // namespace

Result<void> ControlPlane::submitDiagnostic(CancelContext& ctx, const DiagnosticStore& store) {
  std::string sent;
  auto stored = readLocalDiagnostic(store.path(), &sent);
  if (!stored) {
    if (stored.error().notExist()) return fail("no pending diagnostic is available");
    return fail(stored.error());
  }

  const std::string body = encodeTextTable({
      {"client_version", std::string(agentVersion)},
      {"error_code", stored->errorCode},
      {"event_id", stored->eventID},
      {"occurred_at", formatRFC3339(stored->occurredAt)},
      {"platform", platform::platformName()},
      {"stage", std::string(stageText(stored->stage))},
  });
  const HttpRequest req = newControlPlaneRequest("POST", "/v1/agent/onboarding-diagnostic", body);

  auto resp = http_.send(ctx, req, [](int) { return BodyRule{kDiagnosticAnswerLimit, false}; });
  if (!resp) return fail(resp.error());

  if (resp->status != kDiagnosticAccepted) {
    return fail("diagnostic endpoint returned HTTP " + std::to_string(resp->status));
  }
  // Someone else may have removed the file meanwhile; the control plane has
  // the record either way. A running agent may have recorded a newer failure
  // there meanwhile: that one stays, for the next submission.
  if (auto removed = removeLocalDiagnosticIfUnchanged(store.path(), sent); !removed) {
    return fail(Error::wrap("clear submitted diagnostic: ", removed.error()));
  }
  return {};
}

}  // namespace tavrin
