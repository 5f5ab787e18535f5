// Device activation: enrolling a device that has no device id yet.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time_util.h"

namespace tavrin {

// A refused activation. Recognised by kind through Error::as<>(), also
// when wrapped.
struct ActivationHTTPError {
  int statusCode = 0;
  std::string code;     // lower case, matches the error code pattern, or empty
  std::string message;  // cleaned, or empty
  // "control plane activation returned HTTP %d[ (%s)[: %s]]"
  std::string text() const;
};

// Wraps the record into an Error whose message is its text().
tavrin::Error toError(const ActivationHTTPError& e);

// "^[a-z0-9_]{1,64}$" over the whole text.
bool matchesErrorCodePattern(std::string_view s);

ActivationHTTPError parseActivationHTTPError(int status, std::string_view body);
std::string cleanControlPlaneMessage(std::string_view text);
// 300 s for "device_quota_exceeded" and "device_record_limit_exceeded", else 10 s.
Nanos activationRetryDelay(const tavrin::Error& err);
// The hint for the two quota codes, else empty.
std::string activationFailureAction(const tavrin::Error& err);

}  // namespace tavrin
