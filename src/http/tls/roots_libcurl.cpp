// Trusted roots where libcurl's TLS library reads them itself (OpenSSL,
// Schannel): libcurl is given the file and folder, and caches what it made
// of them on the multi handle (OpenSSL: a file alone, for a day; the client
// drops the handle when the files change).
#include "http/trusted_roots.h"

namespace tavrin {

struct TrustedRoots::Lookup {};

TrustedRoots::Lookup* TrustedRoots::newLookup() { return nullptr; }

void TrustedRoots::DropLookup::operator()(Lookup*) const {}

void TrustedRoots::configure(CURL* e) const {
  if (fileSet_) {
    curl_easy_setopt(e, CURLOPT_CAINFO, file_.c_str());
    curl_easy_setopt(e, CURLOPT_PROXY_CAINFO, file_.c_str());
  }
  if (dirSet_) {
    curl_easy_setopt(e, CURLOPT_CAPATH, dir_.c_str());
    curl_easy_setopt(e, CURLOPT_PROXY_CAPATH, dir_.c_str());
  }
}

CURLcode TrustedRoots::beginHandshake(void*) { return CURLE_OK; }

}  // namespace tavrin
