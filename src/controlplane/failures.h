// Failures of the onboarding stages, classified into the diagnostic's
// fixed vocabulary and remembered for local software.
#pragma once

#include <string>

#include "base/error.h"
#include "state/diagnostic.h"

namespace tavrin {

// The error code a failure of `stage` is recorded with: the refusal's own
// code, "configuration_invalid", a network kind, or the stage's own failure
// code.
std::string diagnosticErrorCode(DiagnosticStage stage, const Error* err);

// Classifies the failure and stores it as the latest diagnostic.
void rememberDiagnostic(const DiagnosticStore& store, DiagnosticStage stage, const Error* err);

}  // namespace tavrin
