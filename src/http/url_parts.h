// URL pieces the HTTP client needs for each hop (libcurl's CURLU underneath).
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tavrin {

// Scheme, host (both lower case) and port (the scheme's default when none is
// written): the credentials of a request belong to one origin.
struct UrlOrigin {
  std::string scheme, host, port;
  bool operator==(const UrlOrigin&) const = default;
};

// Fails with `parse "<url>": <reason>` when the URL does not parse.
Result<UrlOrigin> originOf(const std::string& url);

// A Location value resolved against the URL that answered with it.
Result<std::string> resolveLocation(const std::string& base, const std::string& location);

// The host part of a URL exactly as written, with its port when one is
// written and without user information: what the bypass list is asked about.
std::string writtenHostPort(std::string_view url);

// The URL with the password of its user information, if any, replaced by
// "xxxxx": URLs appear in error texts, and those reach the log.
std::string redactedURL(std::string_view url);

// "POST" -> "Post": the operation word of the client's error messages.
std::string httpOpName(std::string_view method);

}  // namespace tavrin
