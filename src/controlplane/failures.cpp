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
  if (err->is(errInvalidRelayConfiguration()) && stageAllows(stage, kConfigurationInvalidCode)) {
    return std::string(kConfigurationInvalidCode);
  }
  // Network kinds are reported whatever the stage; the recorder drops the
  // ones a stage does not allow rather than hiding them under the fallback.
  switch (err->netKind()) {
    case NetKind::tlsVerify:
      return std::string(kTLSVerificationFailedCode);
    case NetKind::dns:
      return std::string(kDNSResolutionFailedCode);
    case NetKind::network:
      return std::string(kNetworkUnreachableCode);
    case NetKind::none:
      break;
  }
  return fallback;
}

void rememberDiagnostic(const DiagnosticStore& store, DiagnosticStage stage, const Error* err) {
  store.record(stage, diagnosticErrorCode(stage, err));
}

}  // namespace tavrin
