#include "controlplane/failures.h"

#include "controlplane/activation.h"
#include "controlplane/fetch.h"

namespace tavrin {

std::string diagnosticErrorCode(DiagnosticStage stage, const Error* err) {
  const std::string fallback(stageInfo(stage).failure);
  if (err == nullptr) return fallback;
  if (const auto* refused = err->as<ActivationHTTPError>(); refused && stageAllows(stage, refused->code)) {
    return refused->code;
  }
  if (err->is(errInvalidRelayConfiguration()) && stageAllows(stage, "configuration_invalid")) {
    return "configuration_invalid";
  }
  // Network kinds are reported whatever the stage; the recorder drops the
  // ones a stage does not allow rather than hiding them under the fallback.
  switch (err->netKind()) {
    case NetKind::tlsVerify:
      return "tls_verification_failed";
    case NetKind::dns:
      return "dns_resolution_failed";
    case NetKind::network:
      return "network_unreachable";
    case NetKind::none:
      break;
  }
  return fallback;
}

void rememberDiagnostic(const DiagnosticStore& store, DiagnosticStage stage, const Error* err) {
  store.record(stage, diagnosticErrorCode(stage, err));
}

}  // namespace tavrin
