// One hop of a request on libcurl: the options of its transfer, the
// callbacks that read the answer, and the wait for it to end.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/cancel.h"
#include "base/json_scan.h"
#include "http/client.h"
#include "http/connection_watch.h"
#include "http/proxy_route.h"
#include "http/trusted_roots.h"

namespace tavrin {

inline bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// What one transfer (one hop) saw.
struct Transfer {
  CURL* easy = nullptr;
  const std::function<BodyRule(int)>* bodyRule = nullptr;
  bool https = false;  // the hop's own server speaks TLS
  std::optional<std::chrono::steady_clock::time_point> handshakeStarted;  // a new TLS connection is being made
  bool handshakeTimedOut = false;
  TrustedRoots* roots = nullptr;  // what a new TLS handshake trusts
  // Holds the transfer to the request's wire allowance, the stop and the
  // time limit.
  ConnectionWatch* watch = nullptr;
  int status = 0;        // of the last status line: interim and CONNECT answers are overwritten
  std::string location;  // the Location of that response
  bool headersDone = false;  // the final response's header block has ended
  bool bodyStarted = false;
  bool encoded = false;     // the response names a Content-Encoding
  curl_off_t announced = -1;  // its Content-Length, or -1
  bool keepBody = true;
  size_t limit = 0;
  size_t received = 0;
  // Reading stopped at the limit with more to come, or maybe more: libcurl
  // reports that as a write error, and closes the connection.
  bool limitReached = false;
  std::optional<JsonScanner> json;  // set when only the first JSON value counts
  // When the first value was complete: the rest is read (and dropped) only
  // while it keeps coming, so that the connection can be kept.
  std::optional<std::chrono::steady_clock::time_point> valueCompletedAt;
  std::optional<std::chrono::steady_clock::time_point> lastArrival;  // of body bytes past the value
  std::string body;

  bool valueComplete() const { return valueCompletedAt.has_value(); }
};

// The request line's method, body and headers for one hop, and how it is
// carried.
struct HopSetup {
  const std::string& method;
  const std::string& url;
  const std::optional<std::string>& body;
  curl_slist* headers;
  curl_slist* resolve;  // the own resolver's answer, or nullptr
  long timeoutMs;
  const HopRoute& route;
  const std::optional<ParsedURL>& proxy;  // the configured proxy
  TrustedRoots& roots;
  char* errorBuffer;  // CURL_ERROR_SIZE bytes: libcurl's words for a failure
};

// The header lines libcurl sends for a hop: the request's headers, the
// credentials only when `sendCredentials`, a Content-Type only when
// `keepContentType`; libcurl's own defaults removed. Free with
// curl_slist_free_all.
curl_slist* hopHeaderLines(const std::vector<HttpHeader>& headers, bool sendCredentials, bool keepContentType);

// libcurl's reason texts may end in a newline and, from some TLS libraries,
// hold one line per certificate problem: an error stays one line.
std::string oneLine(std::string_view text);

// Resets `easy` to the options of the hop, its callbacks reporting to `t`.
void configureTransfer(CURL* easy, const HopSetup& hop, Transfer& t);

// How a transfer ended: libcurl's result, whether ctx's cancellation cut it
// short (the transfer then aborted), and for a failure of the multi
// interface itself (code CURLE_FAILED_INIT) that failure's words.
struct TransferEnd {
  CURLcode code = CURLE_OK;
  bool cancelled = false;
  std::string multiError;
};

// Runs the configured transfer t.easy on `multi` until it ends, ctx is
// cancelled, or the rest of an answer whose first value is complete stops
// coming (the transfer then ends unfinished, with code CURLE_OK).
TransferEnd runTransfer(CURLM* multi, Transfer& t, CancelContext& ctx);

}  // namespace tavrin
