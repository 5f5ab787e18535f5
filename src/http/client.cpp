// The control-plane HTTP client on libcurl.
//
// Redirects are followed here rather than by libcurl so that the proxy choice
// is made for every hop's own URL and the credentials never leave the origin
// they were meant for. Transfers run on a multi handle so that cancellation
// can wake the wait at once.
//
// Where libcurl's resolver is not asynchronous, the client looks each hop's
// name up itself, on a thread it can abandon, and pins the answer for
// libcurl (CURLOPT_RESOLVE), so that no lookup runs inside a transfer.
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/text.h"
#include "http/client.h"
#include "http/connection_watch.h"
#include "http/host_resolver.h"
#include "http/proxy.h"
#include "http/proxy_route.h"
#include "http/transfer.h"
#include "http/trusted_roots.h"
#include "http/url_parts.h"

namespace tavrin {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kRequestLimit = std::chrono::seconds(15);
constexpr long kMaxIdleConnections = 100;
constexpr int kMaxRedirects = 10;
// What one request (all its hops) may take from its connections: every byte
// the system took in on them (TLS records, HTTP/2 frames and padding, a
// proxy's answer to CONNECT), or where it keeps no count, the status and
// header lines of every answer and the body before chunked and content
// decoding. The body limits count decoded bytes only, so a peer could
// otherwise stream framing that never yields one (a chunk extension,
// trailers, empty or padded HTTP/2 frames without end) until the time limit.
// The largest answer read (the 2 MiB configuration body) fits with room to
// spare.
constexpr uint64_t kWireLimit = 4 * 1024 * 1024;
// How far past the request's limit a transfer stuck inside libcurl may run.
constexpr auto kCallbackGrace = std::chrono::seconds(1);

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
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

// The one wording of a failed hop: `Post "URL": reason`, the URL with its
// password hidden.
Error hopError(std::string_view op, std::string_view url, std::string_view reason, NetKind kind) {
  return Error::net(std::string(op) + " \"" + redactedURL(url) + "\": " + std::string(reason), kind);
}

const char* environmentVariable(const char* name) { return std::getenv(name); }

// SSL_CERT_FILE or SSL_CERT_DIR; libcurl is set up first, since the
// trusted roots ask it for its defaults.
std::string rootsSetting(const char* name) {
  globalInit();
  const char* v = std::getenv(name);
  return v ? v : "";
}

// What a redirect changes from one hop of a request to the next.
struct Hop {
  std::string method;
  std::string url;
  std::optional<std::string> body;
  bool keepContentType = true;
  uint64_t wireLeft = kWireLimit;  // of the request's allowance on the wire
};

// Turns `hop` into the next one, to the answer's Location; the request's
// failure when that cannot be followed.
Result<void> followRedirect(std::string_view op, Hop& hop, int status, const std::string& location, int redirects) {
  auto next = resolveLocation(hop.url, location);
  if (!next) {
    return fail(hopError(op, hop.url,
                         "failed to parse Location header \"" + cutText(redactedURL(location)) + "\": " +
                             cutText(next.error().message()),
                         NetKind::network));
  }
  if (redirects == kMaxRedirects) return fail(hopError(op, *next, "stopped after 10 redirects", NetKind::network));
  if (status == 301 || status == 302 || status == 303) {
    // The usual browser behaviour: the next hop is a GET without a body.
    if (hop.method != "GET" && hop.method != "HEAD") hop.method = "GET";
    hop.body.reset();
    hop.keepContentType = false;
  }
  hop.url = std::move(*next);
  return {};
}

class CurlClient final : public HttpClient {
 public:
  CurlClient(std::optional<ParsedURL> proxy, std::string noProxy, const HttpClientOptions& options)
      : proxy_(std::move(proxy)),
        noProxy_(std::move(noProxy)),
        roots_(rootsSetting("SSL_CERT_FILE"), rootsSetting("SSL_CERT_DIR")) {
    ownResolver_ = options.ownResolver.value_or(
        (curl_version_info(CURLVERSION_NOW)->features & CURL_VERSION_ASYNCHDNS) == 0);
    makeHandles();
  }

  ~CurlClient() override { dropHandles(); }

  Result<HttpResponse> send(CancelContext& ctx, const HttpRequest& req,
                            const std::function<BodyRule(int status)>& bodyRule) override;

 private:
  // What stays the same over every hop of one request.
  struct RequestScope {
    CancelContext& ctx;
    const HttpRequest& req;
    const std::function<BodyRule(int status)>& bodyRule;
    const std::string& op;
    const UrlOrigin& origin;
    Clock::time_point deadline;
  };
  // How a hop's transfer ended: the answer's status, and the hop's failure
  // if it had one.
  struct HopEnd {
    int status = 0;
    std::optional<Error> error;
  };

  void renewHandlesIfRootsChanged();

  // One hop, its answer read into `t`; the request's failure when the hop
  // cannot start.
  Result<HopEnd> runHop(const RequestScope& request, Hop& hop, Transfer& t);

  // The hop's failure from how its transfer ended, if it failed.
  std::optional<Error> transferFailure(std::string_view op, const std::string& url, const TransferEnd& ended,
                                       const ConnectionWatch::Outcome& watched, const Transfer& t) const;

  // The own resolver's part of a hop: libcurl's CURLOPT_RESOLVE entries for
  // the names the route needs (nullptr when it needs none), or the reason
  // the hop fails, worded as libcurl words it.
  Result<curl_slist*> pinHopNames(CancelContext& ctx, const std::vector<HopName>& names, Clock::time_point hopStart,
                                  Clock::time_point deadline);

  // The handles hold the kept connections, the TLS sessions and what the
  // TLS library made of the roots.
  void makeHandles() {
    easy_ = curl_easy_init();
    multi_ = curl_multi_init();
    if (multi_) curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, kMaxIdleConnections);
  }
  void dropHandles() {
    if (multi_) curl_multi_cleanup(multi_);
    if (easy_) curl_easy_cleanup(easy_);
    multi_ = nullptr;
    easy_ = nullptr;
  }

  std::optional<ParsedURL> proxy_;
  std::string noProxy_;
  TrustedRoots roots_;
  bool ownResolver_ = false;
  std::mutex mu_;  // one request at a time; guards everything below
  HostResolver resolver_;
  // Outlives the handles: libcurl closes the sockets it knows through it.
  ConnectionWatch watch_;
  CURL* easy_ = nullptr;
  CURLM* multi_ = nullptr;
  char errbuf_[CURL_ERROR_SIZE] = {};
};

Result<curl_slist*> CurlClient::pinHopNames(CancelContext& ctx, const std::vector<HopName>& names,
                                            Clock::time_point hopStart, Clock::time_point deadline) {
  curl_slist* entries = nullptr;
  auto failure = [&entries](std::string reason, NetKind kind) {
    curl_slist_free_all(entries);
    return fail(Error::net(std::move(reason), kind));
  };
  for (const HopName& name : names) {
    const std::string unresolved =
        std::string("Could not resolve ") + (name.proxy ? "proxy" : "host") + ": " + name.host;
    const auto addresses = resolver_.lookUp(ctx, name.host, deadline);
    if (!addresses) {
      switch (addresses.error()) {
        case HostResolver::End::cancelled:
          return failure("context canceled", NetKind::network);
        case HostResolver::End::timedOut: {
          const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - hopStart);
          return failure("Resolving timed out after " + std::to_string(waited.count()) + " milliseconds",
                         NetKind::network);
        }
        case HostResolver::End::failed:
          break;
      }
      return failure(unresolved, NetKind::dns);
    }
    std::string list;
    for (const std::string& a : *addresses) {
      if (a.find('%') != std::string::npos) continue;  // libcurl takes no zone in a pinned address
      if (!list.empty()) list += ',';
      list += a.find(':') != std::string::npos ? "[" + a + "]" : a;
    }
    if (list.empty()) return failure(unresolved, NetKind::dns);
    // A pinned entry never expires in libcurl; each hop that needs the name
    // pins it anew. The old entry is dropped first: older libcurl versions
    // keep an entry they already have.
    const std::string hostPort = name.host + ":" + name.port;
    for (const std::string& line : {"-" + hostPort, hostPort + ":" + list}) {
      curl_slist* more = curl_slist_append(entries, line.c_str());
      if (!more) return failure("out of memory", NetKind::network);
      entries = more;
    }
  }
  return entries;
}

Result<HttpResponse> CurlClient::send(CancelContext& ctx, const HttpRequest& req,
                                      const std::function<BodyRule(int status)>& bodyRule) {
  std::lock_guard<std::mutex> lock(mu_);
  const auto deadline = Clock::now() + kRequestLimit;
  renewHandlesIfRootsChanged();
  const std::string op = httpOpName(req.method);

  auto origin = originOf(req.url);
  if (!origin) return fail(origin.error());
  if (!easy_ || !multi_) return fail(hopError(op, req.url, "libcurl is not usable", NetKind::network));

  const RequestScope request{ctx, req, bodyRule, op, *origin, deadline};
  Hop hop{req.method, req.url, req.body};
  for (int redirects = 0;; ++redirects) {
    Transfer t;
    auto end = runHop(request, hop, t);
    if (!end) return fail(end.error());
    if (end->error) {
      // Before the final header block ended there is no response at all;
      // after it, the status stands and only the body was cut short.
      if (!t.headersDone || (isRedirect(end->status) && !t.location.empty())) return fail(std::move(*end->error));
      return HttpResponse{end->status, std::move(t.body), std::move(end->error)};
    }
    if (!isRedirect(end->status) || t.location.empty()) {
      return HttpResponse{end->status, std::move(t.body), std::nullopt};
    }
    if (auto next = followRedirect(op, hop, end->status, t.location, redirects); !next) return fail(next.error());
  }
}

void CurlClient::renewHandlesIfRootsChanged() {
  // Connections and TLS sessions verified against roots that have changed
  // since are not used again: the next handshake is a full one against the
  // new roots.
  if (roots_.changed()) {
    dropHandles();
    makeHandles();
  }
}

Result<CurlClient::HopEnd> CurlClient::runHop(const RequestScope& request, Hop& hop, Transfer& t) {
  auto failure = [&](std::string_view reason, NetKind kind) {
    return fail(hopError(request.op, hop.url, reason, kind));
  };
  if (request.ctx.cancelled()) return failure("context canceled", NetKind::network);
  const auto hopStart = Clock::now();
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(request.deadline - hopStart);
  if (left.count() <= 0) return failure(curl_easy_strerror(CURLE_OPERATION_TIMEDOUT), NetKind::network);

  auto hopOrigin = originOf(hop.url);
  if (!hopOrigin) return fail(hopOrigin.error());
  // The credentials belong to the origin of the first request only.
  const bool sendCredentials = *hopOrigin == request.origin;

  const HopRoute route = routeHop(proxy_, noProxy_, hop.url, *hopOrigin, environmentVariable);
  curl_slist* pinned = nullptr;
  if (ownResolver_) {
    auto entries = pinHopNames(request.ctx, route.names, hopStart, request.deadline);
    if (!entries) return failure(entries.error().message(), entries.error().netKind());
    pinned = *entries;
  }

  curl_slist* headers = hopHeaderLines(request.req.headers, sendCredentials, hop.keepContentType);

  t.easy = easy_;
  t.bodyRule = &request.bodyRule;
  t.https = asciiLower(std::string_view(hop.url).substr(0, 8)) == "https://";
  t.watch = &watch_;
  errbuf_[0] = '\0';
  configureTransfer(easy_,
                    HopSetup{hop.method, hop.url, hop.body, headers, pinned, static_cast<long>(left.count()), route,
                             proxy_, roots_, errbuf_},
                    t);
  // libcurl's own timer normally ends the transfer first, with its own words.
  watch_.begin(request.ctx, request.deadline + kCallbackGrace, hop.wireLeft);
  const TransferEnd ended = runTransfer(multi_, t, request.ctx);
  const ConnectionWatch::Outcome watched = watch_.finish();
  curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, nullptr);
  curl_slist_free_all(headers);
  curl_easy_setopt(easy_, CURLOPT_RESOLVE, nullptr);
  curl_slist_free_all(pinned);
  hop.wireLeft -= std::min(watched.taken, hop.wireLeft);

  std::optional<Error> transferError = transferFailure(request.op, hop.url, ended, watched, t);
  // Once the first value was complete the answer was whole: the rest was
  // read only to keep the connection, and however that reading ended
  // (cut short, reset, the time limit or the stop) it changes nothing.
  if (t.valueComplete()) transferError.reset();
  long code = 0;
  curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &code);
  return HopEnd{code != 0 ? static_cast<int>(code) : t.status, std::move(transferError)};
}

std::optional<Error> CurlClient::transferFailure(std::string_view op, const std::string& url, const TransferEnd& ended,
                                                 const ConnectionWatch::Outcome& watched, const Transfer& t) const {
  using End = ConnectionWatch::End;
  if (ended.cancelled || watched.end == End::cancelled) return hopError(op, url, "context canceled", NetKind::network);
  if (watched.end == End::timedOut) {
    return hopError(op, url, curl_easy_strerror(CURLE_OPERATION_TIMEDOUT), NetKind::network);
  }
  if (watched.end == End::wireLimit) {
    return hopError(op, url, "response exceeded " + std::to_string(kWireLimit) + " bytes on the wire",
                    NetKind::network);
  }
  if (t.handshakeTimedOut) return hopError(op, url, "TLS handshake timeout", NetKind::network);
  const CURLcode rc = ended.code;
  if (rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && t.limitReached)) return std::nullopt;
  // A trusted-roots file the agent reads itself is named in its own words.
  const bool rootsFailed = rc == CURLE_SSL_CACERT_BADFILE && !roots_.failure().empty();
  std::string reason = !ended.multiError.empty() ? ended.multiError
                       : rootsFailed            ? roots_.failure()
                       : errbuf_[0]             ? std::string(errbuf_)
                                                : std::string(curl_easy_strerror(rc));
  reason = oneLine(reason);
  return hopError(op, url, reason, ended.multiError.empty() ? kindOf(rc) : NetKind::network);
}


}  // namespace

std::unique_ptr<HttpClient> newHttpClient(std::optional<ParsedURL> proxy, std::string noProxy,
                                          HttpClientOptions options) {
  return std::make_unique<CurlClient>(std::move(proxy), std::move(noProxy), options);
}

}  // namespace tavrin
