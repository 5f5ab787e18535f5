// The control-plane HTTP client on libcurl.
//
// Redirects are followed here rather than by libcurl so that the proxy choice
// is made for every hop's own URL and the credentials never leave the origin
// they were meant for. Transfers run on a multi handle so that cancellation
// can wake the wait at once.
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <utility>

#include "base/json_scan.h"
#include "base/text.h"
#include "http/client.h"
#include "http/proxy.h"
#include "http/url_parts.h"

namespace tavrin {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kRequestLimit = std::chrono::seconds(15);
constexpr long kConnectTimeoutMs = 30'000;
// From the start of a TLS handshake to its end.
constexpr auto kTLSHandshakeLimit = std::chrono::seconds(10);
constexpr long kKeepAliveSeconds = 30;
constexpr long kIdleConnectionSeconds = 90;
constexpr long kMaxIdleConnections = 100;
constexpr int kMaxRedirects = 10;
// A redirect's own body is read up to this much and thrown away.
constexpr size_t kRedirectBodyLimit = 4096;
// What one request (all its hops) may take from its connections: the status
// and header lines of every answer (interim ones and a proxy's answer to
// CONNECT included) and the body as it arrives, before chunked and content
// decoding. The body limits count decoded bytes only, so a peer could
// otherwise stream framing that never yields one (a chunk extension or
// trailers without end) until the time limit. The largest answer read (the
// 2 MiB configuration body) fits with room to spare.
constexpr curl_off_t kWireLimit = 4 * 1024 * 1024;
// How far past the request's limit a transfer stuck inside libcurl may run.
constexpr auto kCallbackGrace = std::chrono::seconds(1);

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool startsWithFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && asciiLower(s.substr(0, prefix.size())) == prefix;
}

std::string_view trimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// libcurl's reason texts may end in a newline and, from some TLS libraries,
// hold one line per certificate problem: an error stays one line.
std::string oneLine(std::string_view text) {
  std::string out;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    const std::string_view line = trimOWS(text.substr(0, nl));
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (line.empty()) continue;
    if (!out.empty()) out += "; ";
    out += line;
  }
  return out;
}

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

NetKind kindOf(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return NetKind::dns;
    case CURLE_PEER_FAILED_VERIFICATION:
      return NetKind::tlsVerify;
    default:
      return NetKind::network;
  }
}

// What one transfer (one hop) saw.
struct Transfer {
  CURL* easy = nullptr;
  const std::function<BodyRule(int)>* bodyRule = nullptr;
  bool https = false;  // the hop's own server speaks TLS
  std::optional<Clock::time_point> handshakeStarted;  // a new TLS connection is being made
  bool handshakeTimedOut = false;
  // libcurl can stay inside one call for as long as a peer keeps sending
  // (it reads a proxy's refusal of CONNECT byte by byte without returning):
  // the callbacks then hold the request to the stop and the time limit.
  const CancelContext* ctx = nullptr;
  Clock::time_point hardDeadline = Clock::time_point::max();
  bool cancelledInside = false;
  bool timedOutInside = false;
  int status = 0;        // of the last status line: interim and CONNECT answers are overwritten
  std::string location;  // the Location of that response
  bool headersDone = false;  // the final response's header block has ended
  bool bodyStarted = false;
  bool keepBody = true;
  size_t limit = 0;
  size_t received = 0;
  bool limitReached = false;
  std::optional<JsonScanner> json;  // set when only the first JSON value counts
  bool valueComplete = false;
  std::string body;
  curl_off_t wireLimit = kWireLimit;  // what is left of the request's allowance
  curl_off_t wireIn = 0;              // taken from the connection by this hop
  bool wireLimitExceeded = false;

  // Reading stopped on purpose: libcurl reports that as a write error.
  bool stoppedEarly() const { return limitReached || valueComplete; }
};

size_t onHeader(char* data, size_t size, size_t count, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  const size_t n = size * count;
  std::string_view line(data, n);
  if (line == "\r\n" || line == "\n") {
    // Interim (1xx) answers end their own header block; only a final one counts.
    if (t->status >= 200) t->headersDone = true;
  } else if (line.starts_with("HTTP/")) {
    t->headersDone = false;
    t->status = 0;
    t->location.clear();
    size_t sp = line.find(' ');
    if (sp != std::string_view::npos) {
      for (size_t i = sp + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
        t->status = t->status * 10 + (line[i] - '0');
      }
    }
  } else if (startsWithFold(line, "location:")) {
    t->location = std::string(trimOWS(line.substr(9)));
  }
  return n;
}

size_t onBody(char* data, size_t size, size_t count, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  const size_t n = size * count;
  if (!t->bodyStarted) {
    t->bodyStarted = true;
    if (t->status == 0) {
      long code = 0;
      curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
      t->status = static_cast<int>(code);
    }
    if (isRedirect(t->status) && !t->location.empty()) {
      t->keepBody = false;
      t->limit = kRedirectBodyLimit;
    } else if (*t->bodyRule) {
      const BodyRule rule = (*t->bodyRule)(t->status);
      t->limit = rule.limit;
      if (rule.firstJsonValue) t->json.emplace();
    }
    // One allocation of the announced size (within the limit) rather than a
    // growing buffer that can end at twice the body's size.
    curl_off_t announced = -1;
    curl_easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
    if (t->keepBody && announced > 0) {
      t->body.reserve(std::min(t->limit, static_cast<size_t>(announced)));
    }
  }
  const size_t take = std::min(n, t->limit - t->received);
  if (t->keepBody) t->body.append(data, take);
  t->received += take;
  if (t->received == t->limit) t->limitReached = true;
  if (t->json && t->json->feed(std::string_view(data, take))) t->valueComplete = true;
  // Any other count than n makes libcurl end the transfer: reading stops at
  // the limit, or once the value that counts is complete, without waiting
  // for bytes that would never be used.
  if (t->stoppedEarly()) return n == 0 ? 1 : 0;
  return n;
}

// libcurl hands its trace here (CURLOPT_VERBOSE): every header line and every
// piece of the body as received, before chunked and content decoding, which
// is what the wire allowance counts. The rest (its informational text, what
// is sent) is dropped: nothing is printed or kept.
int onTrace(CURL*, curl_infotype type, char*, size_t size, void* userdata) {
  if (type == CURLINFO_HEADER_IN || type == CURLINFO_DATA_IN) {
    static_cast<Transfer*>(userdata)->wireIn += static_cast<curl_off_t>(size);
  }
  return 0;
}

// libcurl calls this right before a new TLS handshake begins (the TCP
// connection is up by then); a reused connection never gets here.
CURLcode onTLSStart(CURL*, void*, void* userdata) {
  static_cast<Transfer*>(userdata)->handshakeStarted = Clock::now();
  return CURLE_OK;
}

// Called by libcurl about once a second, and after every round of reading
// from the connection: holds the request to its wire allowance and the TLS
// handshake to its own limit, neither of which libcurl has a setting for.
int onProgress(void* userdata, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(userdata);
  if (t->wireIn > t->wireLimit) {
    t->wireLimitExceeded = true;
    return 1;  // aborts the transfer
  }
  if (t->ctx && t->ctx->cancelled()) {
    t->cancelledInside = true;
    return 1;
  }
  if (Clock::now() > t->hardDeadline) {
    t->timedOutInside = true;
    return 1;
  }
  // An https proxy's handshake starts the clock too; only a server of our
  // own that speaks TLS ever finishes it (APPCONNECT), so only then is it
  // watched. Once an answer has begun the handshake is long done.
  if (!t->https || !t->handshakeStarted || t->status != 0) return 0;
  curl_off_t handshaken = 0;
  curl_easy_getinfo(t->easy, CURLINFO_APPCONNECT_TIME_T, &handshaken);
  if (handshaken == 0 && Clock::now() - *t->handshakeStarted > kTLSHandshakeLimit) {
    t->handshakeTimedOut = true;
    return 1;  // aborts the transfer
  }
  return 0;
}

class CurlClient final : public HttpClient {
 public:
  CurlClient(std::optional<ParsedURL> proxy, std::string noProxy)
      : proxy_(std::move(proxy)), noProxy_(std::move(noProxy)) {
    globalInit();
    easy_ = curl_easy_init();
    multi_ = curl_multi_init();
    if (multi_) curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, kMaxIdleConnections);
    if (const char* f = std::getenv("SSL_CERT_FILE"); f && *f) caFile_ = f;
    if (const char* d = std::getenv("SSL_CERT_DIR"); d && *d) caDir_ = d;
    if (proxy_) {
      // socks5h: the proxy resolves destination names itself.
      const std::string scheme = proxy_->scheme == "socks5" ? "socks5h" : proxy_->scheme;
      // The host exactly as written (brackets, %-escapes and zone included),
      // with the scheme's default port when none was written.
      std::string hostPort = proxy_->hostPort;
      if (proxy_->port.empty()) {
        if (!hostPort.empty() && hostPort.back() == ':') hostPort.pop_back();
        hostPort += ":" + proxy_->portOrDefault();
      }
      proxyAddress_ = scheme + "://" + hostPort;
    }
  }

  ~CurlClient() override {
    if (multi_) curl_multi_cleanup(multi_);
    if (easy_) curl_easy_cleanup(easy_);
  }

  Result<HttpResponse> send(CancelContext& ctx, const HttpRequest& req,
                            const std::function<BodyRule(int status)>& bodyRule) override;

 private:
  struct Hop {
    const std::string& method;
    const std::string& url;
    const std::optional<std::string>& body;
    curl_slist* headers;
    long timeoutMs;
  };

  void configure(const Hop& hop, Transfer& t);
  void configureRoute(const std::string& url);
  // Runs the configured transfer; sets `cancelled` when ctx ended it.
  CURLcode perform(CancelContext& ctx, bool& cancelled, std::string& multiError);

  std::optional<ParsedURL> proxy_;
  std::string noProxy_;
  std::string proxyAddress_;
  std::string caFile_, caDir_;
  std::mutex mu_;
  CURL* easy_ = nullptr;
  CURLM* multi_ = nullptr;
  char errbuf_[CURL_ERROR_SIZE] = {};
};

void CurlClient::configureRoute(const std::string& url) {
  if (!proxy_) {
    // libcurl's own proxy environment handling applies, except that it reads
    // http_proxy only in lower case (a guard for CGI programs, where a request
    // header can plant HTTP_PROXY). The agent is no CGI program: for http
    // destinations the upper-case spelling counts too. NO_PROXY still applies.
    const char* lower = std::getenv("http_proxy");
    const char* upper = std::getenv("HTTP_PROXY");
    const bool plainHTTP = asciiLower(std::string_view(url).substr(0, 7)) == "http://";
    const bool useUpper = plainHTTP && (!lower || !*lower) && upper && *upper;
    curl_easy_setopt(easy_, CURLOPT_PROXY, useUpper ? upper : nullptr);
    return;
  }
  if (matchesNoProxy(writtenHostPort(url), noProxy_)) {
    curl_easy_setopt(easy_, CURLOPT_PROXY, "");  // direct; "" also shuts out the environment
    return;
  }
  curl_easy_setopt(easy_, CURLOPT_PROXY, proxyAddress_.c_str());
  curl_easy_setopt(easy_, CURLOPT_NOPROXY, "");  // the environment's NO_PROXY plays no part
  curl_easy_setopt(easy_, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC));
  // Only user name and password beside "no authentication"; never GSS-API.
  curl_easy_setopt(easy_, CURLOPT_SOCKS5_AUTH, static_cast<long>(CURLAUTH_BASIC));
  if (proxy_->hasUserinfo) {
    curl_easy_setopt(easy_, CURLOPT_PROXYUSERNAME, proxy_->username.c_str());
    curl_easy_setopt(easy_, CURLOPT_PROXYPASSWORD, proxy_->password.c_str());
  }
}

void CurlClient::configure(const Hop& hop, Transfer& t) {
  CURL* e = easy_;
  curl_easy_reset(e);  // options only: pooled connections and caches stay
  curl_easy_setopt(e, CURLOPT_URL, hop.url.c_str());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");  // every encoding libcurl decodes
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, hop.timeoutMs);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, kKeepAliveSeconds);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, kKeepAliveSeconds);
  curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, kIdleConnectionSeconds);
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf_);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(e, CURLOPT_DEBUGFUNCTION, onTrace);
  curl_easy_setopt(e, CURLOPT_DEBUGDATA, &t);
  curl_easy_setopt(e, CURLOPT_VERBOSE, 1L);
  // Where the TLS library offers no such hook (Schannel), the handshake is
  // bounded by the overall limit alone.
  curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, onTLSStart);
  curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, &t);
  // A name lookup that hangs must not hold a cancelled or timed-out request:
  // libcurl then leaves its resolver thread to finish on its own.
  curl_easy_setopt(e, CURLOPT_QUICK_EXIT, 1L);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, hop.headers);
  // Windows' Schannel checks revocation and fails where a private CA has no
  // reachable list; the other TLS libraries do not check and ignore this.
  curl_easy_setopt(e, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_REVOKE_BEST_EFFORT));
  curl_easy_setopt(e, CURLOPT_PROXY_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_REVOKE_BEST_EFFORT));
  if (!caFile_.empty()) {
    curl_easy_setopt(e, CURLOPT_CAINFO, caFile_.c_str());
    curl_easy_setopt(e, CURLOPT_PROXY_CAINFO, caFile_.c_str());
  }
  if (!caDir_.empty()) {
    curl_easy_setopt(e, CURLOPT_CAPATH, caDir_.c_str());
    curl_easy_setopt(e, CURLOPT_PROXY_CAPATH, caDir_.c_str());
  }

  if (hop.body) {
    // POSTFIELDS with an explicit size: Content-Length is sent, never chunks.
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(hop.body->size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, hop.body->data());
    if (hop.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
  } else if (hop.method == "POST") {
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, "");
  } else if (hop.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    if (hop.method != "GET") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
  }
  configureRoute(hop.url);
}

CURLcode CurlClient::perform(CancelContext& ctx, bool& cancelled, std::string& multiError) {
  cancelled = false;
  if (curl_multi_add_handle(multi_, easy_) != CURLM_OK) {
    multiError = "cannot start the transfer";
    return CURLE_FAILED_INIT;
  }
  CURLM* multi = multi_;
  // Runs on the cancelling thread: only wakes the poll below.
  const auto listener = ctx.addListener([multi] { curl_multi_wakeup(multi); });
  CURLcode result = CURLE_OK;
  for (;;) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi_, &running);
    bool done = false;
    int queued = 0;
    while (CURLMsg* m = curl_multi_info_read(multi_, &queued)) {
      if (m->msg == CURLMSG_DONE && m->easy_handle == easy_) {
        result = m->data.result;
        done = true;
      }
    }
    if (done) break;
    if (mc == CURLM_OK && ctx.cancelled()) {
      cancelled = true;
      break;
    }
    if (mc == CURLM_OK) mc = curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
    if (mc != CURLM_OK) {
      multiError = curl_multi_strerror(mc);
      result = CURLE_FAILED_INIT;
      break;
    }
    if (ctx.cancelled()) {
      cancelled = true;
      break;
    }
  }
  ctx.removeListener(listener);
  curl_multi_remove_handle(multi_, easy_);  // aborts a transfer still running
  return result;
}

Result<HttpResponse> CurlClient::send(CancelContext& ctx, const HttpRequest& req,
                                      const std::function<BodyRule(int status)>& bodyRule) {
  std::lock_guard<std::mutex> lock(mu_);
  const auto deadline = Clock::now() + kRequestLimit;
  const std::string op = httpOpName(req.method);

  auto origin = originOf(req.url);
  if (!origin) return fail(origin.error());
  if (!easy_ || !multi_) return fail(Error::net(op + " \"" + redactedURL(req.url) + "\": libcurl is not usable", NetKind::network));

  std::string method = req.method;
  std::string url = req.url;
  std::optional<std::string> body = req.body;
  bool keepContentType = true;
  curl_off_t wireLeft = kWireLimit;

  for (int redirects = 0;; ++redirects) {
    auto failure = [&](std::string_view reason, NetKind kind) {
      return fail(Error::net(op + " \"" + redactedURL(url) + "\": " + std::string(reason), kind));
    };
    if (ctx.cancelled()) return failure("context canceled", NetKind::network);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return failure(curl_easy_strerror(CURLE_OPERATION_TIMEDOUT), NetKind::network);

    auto hopOrigin = originOf(url);
    if (!hopOrigin) return fail(hopOrigin.error());
    // The credentials belong to the origin of the first request only.
    const bool sendCredentials = *hopOrigin == *origin;

    // libcurl adds "Accept: */*", "Expect: 100-continue" and a form
    // Content-Type to POSTs on its own: an empty value removes each.
    curl_slist* headers = nullptr;
    bool hasContentType = false;
    auto add = [&headers](const std::string& line) {
      if (curl_slist* next = curl_slist_append(headers, line.c_str())) headers = next;
    };
    add("Accept:");
    add("Expect:");
    for (const HttpHeader& h : req.headers) {
      if (h.credential && !sendCredentials) continue;
      if (canonicalHeaderName(h.name) == "Content-Type") {
        if (!keepContentType) continue;
        hasContentType = true;
      }
      // "Name:" alone would remove the header; "Name;" sends it empty.
      add(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
    }
    if (!hasContentType) add("Content-Type:");

    Transfer t;
    t.easy = easy_;
    t.bodyRule = &bodyRule;
    t.https = asciiLower(std::string_view(url).substr(0, 8)) == "https://";
    t.wireLimit = wireLeft;
    t.ctx = &ctx;
    // libcurl's own timer normally ends the transfer first, with its own words.
    t.hardDeadline = deadline + kCallbackGrace;
    errbuf_[0] = '\0';
    configure(Hop{method, url, body, headers, static_cast<long>(left.count())}, t);
    bool cancelled = false;
    std::string multiError;
    const CURLcode rc = perform(ctx, cancelled, multiError);
    curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, nullptr);
    curl_slist_free_all(headers);
    wireLeft -= std::min(t.wireIn, wireLeft);

    std::optional<Error> transferError;
    if (cancelled || t.cancelledInside) {
      transferError = Error::net(op + " \"" + redactedURL(url) + "\": context canceled", NetKind::network);
    } else if (t.timedOutInside) {
      transferError = Error::net(op + " \"" + redactedURL(url) + "\": " + curl_easy_strerror(CURLE_OPERATION_TIMEDOUT),
                                 NetKind::network);
    } else if (t.wireLimitExceeded) {
      transferError = Error::net(op + " \"" + redactedURL(url) + "\": response exceeded " +
                                     std::to_string(kWireLimit) + " bytes on the wire",
                                 NetKind::network);
    } else if (t.handshakeTimedOut) {
      transferError = Error::net(op + " \"" + redactedURL(url) + "\": TLS handshake timeout", NetKind::network);
    } else if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && t.stoppedEarly())) {
      std::string reason = !multiError.empty() ? multiError
                           : errbuf_[0]       ? std::string(errbuf_)
                                              : std::string(curl_easy_strerror(rc));
      reason = oneLine(reason);
      transferError = Error::net(op + " \"" + redactedURL(url) + "\": " + reason,
                                 multiError.empty() ? kindOf(rc) : NetKind::network);
    }
    long code = 0;
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &code);
    const int status = code != 0 ? static_cast<int>(code) : t.status;
    if (transferError) {
      // Before the final header block ended there is no response at all;
      // after it, the status stands and only the body was cut short.
      if (!t.headersDone || (isRedirect(status) && !t.location.empty())) return fail(std::move(*transferError));
      return HttpResponse{status, std::move(t.body), std::move(transferError)};
    }

    if (!isRedirect(status) || t.location.empty()) return HttpResponse{status, std::move(t.body), std::nullopt};
    auto next = resolveLocation(url, t.location);
    if (!next) {
      return failure("failed to parse Location header \"" + cutText(redactedURL(t.location)) + "\": " +
                         cutText(next.error().message()),
                     NetKind::network);
    }
    if (redirects == kMaxRedirects) {
      url = *next;
      return failure("stopped after 10 redirects", NetKind::network);
    }
    if (status == 301 || status == 302 || status == 303) {
      // The usual browser behaviour: the next hop is a GET without a body.
      if (method != "GET" && method != "HEAD") method = "GET";
      body.reset();
      keepContentType = false;
    }
    url = std::move(*next);
  }
}

}  // namespace

std::unique_ptr<HttpClient> newHttpClient(std::optional<ParsedURL> proxy, std::string noProxy) {
  return std::make_unique<CurlClient>(std::move(proxy), std::move(noProxy));
}

}  // namespace tavrin
