// The one-shot diagnostic submission: send the stored record once and clear
// it only when the control plane has taken it.
#include <string>

#include "controlplane/call.h"
#include "controlplane/control_plane.h"
#include "platform/platform.h"
#include "state/diagnostic.h"

namespace tavrin {

namespace {

constexpr int kDiagnosticAccepted = 202;

}  // namespace

Result<void> ControlPlane::submitDiagnostic(CancelContext& ctx, const DiagnosticStore& store) {
  std::string sent;
  auto stored = readLocalDiagnostic(store.path(), &sent);
  if (!stored) {
    if (stored.error().notExist()) return fail("no pending diagnostic is available");
    return fail(stored.error());
  }

  const std::string body = callBody({
      {"error_code", stored->errorCode},
      {"event_id", stored->eventID},
      {"occurred_at", formatRFC3339(stored->occurredAt)},
      {"platform", platform::platformName()},
      {"stage", std::string(stageText(stored->stage))},
  });
  const HttpRequest req = newControlPlaneRequest("POST", "/v1/agent/onboarding-diagnostic", body);
  // Whatever the answer, only the discard's worth of its body is read, and
  // then dropped.
  auto answer = callControlPlane(http_, ctx, req,
                                 CallRules{.success = kDiagnosticAccepted, .refuser = "diagnostic endpoint"});
  if (!answer) return fail(answer.error());
  // Someone else may have removed the file meanwhile; the control plane has
  // the record either way. A running agent may have recorded a newer failure
  // there meanwhile: that one stays, for the next submission.
  if (auto removed = removeLocalDiagnosticIfUnchanged(store.path(), sent); !removed) {
    return fail(Error::wrap("clear submitted diagnostic: ", removed.error()));
  }
  return {};
}

}  // namespace tavrin
