/*
 * Splits and joins URLs in two ways. originOf and resolveLocation let libcurl parse, each call
 * with a handle of its own, and report what it refuses. writtenHostPort and redactedURL scan the
 * raw text instead, so the spelling survives and text that does not parse still works; originOf
 * relies on that when it quotes a bad URL in its error.
 */
#include "http/url_parts.h"

#include <curl/curl.h>

#include "base/text.h"

namespace tavrin {
namespace {

// A CURLU handle that frees itself.
struct URLHandle {
  // Null when libcurl is out of memory; callers test it before setting a URL.
  CURLU* h = curl_url();
  URLHandle() = default;
  URLHandle(const URLHandle&) = delete;
  URLHandle& operator=(const URLHandle&) = delete;
  ~URLHandle() { curl_url_cleanup(h); }

  // The part as a string; empty when the URL has none.
  std::string get(CURLUPart part, unsigned flags = 0) const {
    char* p = nullptr;
    if (curl_url_get(h, part, &p, flags) != CURLUE_OK || !p) return {};
    std::string out(p);
    curl_free(p);
    return out;
  }
};

}  // namespace

Result<UrlOrigin> originOf(const std::string& url) {
  URLHandle u;
  if (!u.h) return fail("parse \"" + redactedURL(url) + "\": out of memory");
  CURLUcode rc = curl_url_set(u.h, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return fail("parse \"" + redactedURL(url) + "\": " + curl_url_strerror(rc));
  return UrlOrigin{asciiLower(u.get(CURLUPART_SCHEME)), asciiLower(u.get(CURLUPART_HOST)),
                   u.get(CURLUPART_PORT, CURLU_DEFAULT_PORT)};
}

Result<std::string> resolveLocation(const std::string& base, const std::string& location) {
  URLHandle u;
  if (!u.h) return fail("out of memory");
  CURLUcode rc = curl_url_set(u.h, CURLUPART_URL, base.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc == CURLUE_OK) {
    // A relative reference resolves against the URL already set.
    rc = curl_url_set(u.h, CURLUPART_URL, location.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_URLENCODE);
  }
  if (rc != CURLUE_OK) return fail(curl_url_strerror(rc));
  std::string out = u.get(CURLUPART_URL);
  if (out.empty()) return fail("empty URL");
  return out;
}

std::string writtenHostPort(std::string_view url) {
  size_t start = url.find("://");
  if (start == std::string_view::npos) return {};
  start += 3;
  // Cutting here first keeps an "@" in the path or query from passing for the end of the user
  // information.
  const size_t end = url.find_first_of("/?#", start);
  std::string_view authority = url.substr(start, end == std::string_view::npos ? url.npos : end - start);
  const size_t at = authority.rfind('@');
  if (at != std::string_view::npos) authority.remove_prefix(at + 1);
  return std::string(authority);
}

std::string redactedURL(std::string_view url) {
  size_t start = url.find("://");
  if (start == std::string_view::npos) return std::string(url);
  start += 3;
  const size_t end = url.find_first_of("/?#", start);
  const std::string_view authority = url.substr(start, end == std::string_view::npos ? url.npos : end - start);
  const size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  // Searched only before the "@", since a later colon belongs to the port or an IPv6 host. Without
  // one there is a user name but no password to hide.
  const size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, start + colon + 1));
  out += "xxxxx";
  out += url.substr(start + at);
  return out;
}

std::string httpOpName(std::string_view method) {
  std::string out = asciiLower(method);
  if (!out.empty() && out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 'a' + 'A');
  return out;
}

}  // namespace tavrin
