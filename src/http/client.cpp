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
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/json_scan.h"
#include "base/text.h"
#include "http/client.h"
#include "http/connection_watch.h"
#include "http/proxy.h"
#include "http/url_parts.h"
#include "platform/platform.h"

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
// How long an answer of the client's own resolver is used: libcurl's own DNS
// cache time, so that a refresh every 30 s looks its name up once a minute
// whichever resolver runs.
constexpr auto kDNSCacheTime = std::chrono::seconds(60);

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

bool isASCII(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// An address rather than a name: libcurl connects to it without a lookup.
// The URL parser writes IPv6 in brackets and IPv4 in dotted form; a proxy's
// host comes without brackets.
bool isAddressLiteral(std::string_view host) {
  return host.starts_with('[') || host.find(':') != std::string_view::npos ||
         host.find_first_not_of("0123456789.") == std::string_view::npos;
}

// The URL's host as libcurl takes it from the URL: its case and a trailing
// dot kept, as libcurl's own errors show it. Empty when the URL does not parse.
std::string urlHost(const std::string& url) {
  std::string host;
  CURLU* u = curl_url();
  char* part = nullptr;
  if (u && curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_HOST, &part, 0) == CURLUE_OK && part) {
    host = part;
  }
  curl_free(part);
  curl_url_cleanup(u);
  return host;
}

// True when a proxy variable that libcurl reads for the scheme is set.
bool environmentNamesProxy(bool https) {
  for (const char* name : {https ? "https_proxy" : "http_proxy", https ? "HTTPS_PROXY" : "HTTP_PROXY",
                           "all_proxy", "ALL_PROXY"}) {
    if (const char* v = std::getenv(name); v && *v) return true;
  }
  return false;
}

// One lookup by the client's own resolver, shared by the thread that runs it
// and the request that waits for it. The thread holds a reference of its
// own, so a request can stop waiting (a stop, the time limit) and leave the
// thread to end whenever the system's resolver lets it.
struct NameLookup {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  Result<std::vector<std::string>> answer;
  Clock::time_point answeredAt;
  bool waiterCancelled = false;  // the waiting request's context was cancelled
};

// Why the own resolver gave no addresses.
enum class LookupEnd { failed, cancelled, timedOut };

// A name the own resolver looks up before a hop, with the port libcurl then
// connects to.
struct HopName {
  std::string host;
  std::string port;
  // A failed lookup of a proxy's name is worded as the proxy's, as libcurl 8
  // (the one on routers) words it for every kind of proxy.
  bool proxy = false;
};

// What one transfer (one hop) saw.
struct Transfer {
  CURL* easy = nullptr;
  const std::function<BodyRule(int)>* bodyRule = nullptr;
  bool https = false;  // the hop's own server speaks TLS
  std::optional<Clock::time_point> handshakeStarted;  // a new TLS connection is being made
  bool handshakeTimedOut = false;
  // Holds the transfer to the request's wire allowance, the stop and the
  // time limit.
  ConnectionWatch* watch = nullptr;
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
// the wire allowance counts where the system counts no socket's bytes. The
// rest (its informational text, what is sent) is dropped: nothing is printed
// or kept.
int onTrace(CURL*, curl_infotype type, char*, size_t size, void* userdata) {
  if (type == CURLINFO_HEADER_IN || type == CURLINFO_DATA_IN) {
    static_cast<Transfer*>(userdata)->watch->addDelivered(size);
  }
  return 0;
}

// Every connection socket libcurl opens and closes passes the watch.
int onSocketOpened(void* userdata, curl_socket_t s, curlsocktype) {
  static_cast<ConnectionWatch*>(userdata)->opened(static_cast<platform::SocketHandle>(s));
  return CURL_SOCKOPT_OK;
}

int onSocketClose(void* userdata, curl_socket_t s) {
  static_cast<ConnectionWatch*>(userdata)->closed(static_cast<platform::SocketHandle>(s));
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
  if (t->watch->check() != ConnectionWatch::End::none) return 1;  // aborts the transfer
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
  CurlClient(std::optional<ParsedURL> proxy, std::string noProxy, const HttpClientOptions& options)
      : proxy_(std::move(proxy)), noProxy_(std::move(noProxy)) {
    globalInit();
    ownResolver_ = options.ownResolver.value_or(
        (curl_version_info(CURLVERSION_NOW)->features & CURL_VERSION_ASYNCHDNS) == 0);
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
    curl_slist* resolve;  // the own resolver's answer, or nullptr
    long timeoutMs;
  };

  void configure(const Hop& hop, Transfer& t);
  // True when the hop goes through the configured proxy.
  bool proxied(const std::string& url) const;
  void configureRoute(const std::string& url);
  // The own resolver's part of a hop: libcurl's CURLOPT_RESOLVE entries for
  // the name the hop needs (nullptr when it needs none), or the reason the
  // hop fails, worded as libcurl words it.
  Result<curl_slist*> pinHopName(CancelContext& ctx, const std::string& url, const UrlOrigin& origin,
                                 Clock::time_point hopStart, Clock::time_point deadline);
  std::optional<HopName> nameToResolve(const std::string& url, const UrlOrigin& origin) const;
  // The addresses of `host`: a fresh earlier answer, else a lookup on a
  // thread of its own, waited for until `deadline` or ctx's cancellation.
  std::expected<std::vector<std::string>, LookupEnd> lookUp(CancelContext& ctx, const std::string& host,
                                                            Clock::time_point deadline);
  // Runs the configured transfer; sets `cancelled` when ctx ended it.
  CURLcode perform(CancelContext& ctx, bool& cancelled, std::string& multiError);

  std::optional<ParsedURL> proxy_;
  std::string noProxy_;
  std::string proxyAddress_;
  std::string caFile_, caDir_;
  bool ownResolver_ = false;
  std::mutex mu_;  // one request at a time; guards everything below
  struct CachedAnswer {
    std::vector<std::string> addresses;
    Clock::time_point answeredAt;
  };
  std::map<std::string, CachedAnswer> answers_;                  // by lower-case name
  std::map<std::string, std::shared_ptr<NameLookup>> lookups_;  // given up on, maybe still running
  // Outlives the handles: libcurl closes the sockets it knows through it.
  ConnectionWatch watch_;
  CURL* easy_ = nullptr;
  CURLM* multi_ = nullptr;
  char errbuf_[CURL_ERROR_SIZE] = {};
};

bool CurlClient::proxied(const std::string& url) const {
  return proxy_ && !matchesNoProxy(writtenHostPort(url), noProxy_);
}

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
  if (!proxied(url)) {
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
  curl_easy_setopt(e, CURLOPT_SOCKOPTFUNCTION, onSocketOpened);
  curl_easy_setopt(e, CURLOPT_SOCKOPTDATA, t.watch);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, onSocketClose);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, t.watch);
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
  if (hop.resolve) curl_easy_setopt(e, CURLOPT_RESOLVE, hop.resolve);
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

std::optional<HopName> CurlClient::nameToResolve(const std::string& url, const UrlOrigin& origin) const {
  HopName name;
  if (proxied(url)) {
    // The proxy resolves the destination (CONNECT, absolute-form, socks5h).
    name = HopName{proxy_->host, proxy_->portOrDefault(), true};
  } else {
    // With no proxy configured and a proxy variable in the environment,
    // libcurl decides (NO_PROXY included) whether it needs the proxy's name
    // or the destination's: that lookup is left to libcurl. The agent's own
    // proxy setting is the way to route a device through a proxy.
    if (!proxy_ && environmentNamesProxy(origin.scheme == "https")) return std::nullopt;
    name = HopName{urlHost(url), origin.port, false};
  }
  // Names outside ASCII are left to libcurl too: its IDN conversion decides
  // what it looks up.
  if (name.host.empty() || isAddressLiteral(name.host) || !isASCII(name.host)) return std::nullopt;
  return name;
}

std::expected<std::vector<std::string>, LookupEnd> CurlClient::lookUp(CancelContext& ctx, const std::string& host,
                                                                      Clock::time_point deadline) {
  const std::string key = asciiLower(host);
  const auto now = Clock::now();
  std::erase_if(answers_, [now](const auto& a) { return now - a.second.answeredAt >= kDNSCacheTime; });
  if (auto it = answers_.find(key); it != answers_.end()) return it->second.addresses;

  // A lookup an earlier request gave up on is waited for again rather than
  // started anew: one thread per name at most, however long the resolver
  // hangs. Once it has ended, a fresh answer counts; anything else is asked again.
  std::shared_ptr<NameLookup>& slot = lookups_[key];
  if (slot) {
    std::lock_guard<std::mutex> lk(slot->mu);
    if (slot->done && (!slot->answer || now - slot->answeredAt >= kDNSCacheTime)) slot.reset();
  }
  if (!slot) {
    auto lookup = std::make_shared<NameLookup>();
    const auto started = platform::Thread::startDetached("a name lookup", [lookup, host] {
      auto answer = platform::resolveHost(host);
      std::lock_guard<std::mutex> lk(lookup->mu);
      lookup->answer = std::move(answer);
      lookup->answeredAt = Clock::now();
      lookup->done = true;
      lookup->cv.notify_all();
    });
    if (!started) {
      // libcurl fails a lookup it cannot start the same way.
      lookups_.erase(key);
      return std::unexpected(LookupEnd::failed);
    }
    slot = std::move(lookup);
  }
  const std::shared_ptr<NameLookup> lookup = slot;

  {
    std::lock_guard<std::mutex> lk(lookup->mu);
    lookup->waiterCancelled = false;
  }
  // Runs on the cancelling thread, under the context's lock: this thread
  // never holds lookup->mu while it takes that lock.
  const auto listener = ctx.addListener([lookup] {
    std::lock_guard<std::mutex> lk(lookup->mu);
    lookup->waiterCancelled = true;
    lookup->cv.notify_all();
  });
  std::unique_lock<std::mutex> lk(lookup->mu);
  lookup->cv.wait_until(lk, deadline, [&lookup] { return lookup->done || lookup->waiterCancelled; });
  const bool cancelled = lookup->waiterCancelled;
  const bool done = lookup->done;
  lk.unlock();
  ctx.removeListener(listener);
  if (cancelled) return std::unexpected(LookupEnd::cancelled);
  if (!done) return std::unexpected(LookupEnd::timedOut);

  lookups_.erase(key);
  if (!lookup->answer) return std::unexpected(LookupEnd::failed);
  answers_[key] = CachedAnswer{*lookup->answer, lookup->answeredAt};
  return *lookup->answer;
}

Result<curl_slist*> CurlClient::pinHopName(CancelContext& ctx, const std::string& url, const UrlOrigin& origin,
                                           Clock::time_point hopStart, Clock::time_point deadline) {
  const std::optional<HopName> name = nameToResolve(url, origin);
  if (!name) return nullptr;
  const std::string unresolved =
      std::string("Could not resolve ") + (name->proxy ? "proxy" : "host") + ": " + name->host;
  const auto addresses = lookUp(ctx, name->host, deadline);
  if (!addresses) {
    switch (addresses.error()) {
      case LookupEnd::cancelled:
        return fail(Error::net("context canceled", NetKind::network));
      case LookupEnd::timedOut: {
        const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - hopStart);
        return fail(Error::net("Resolving timed out after " + std::to_string(waited.count()) + " milliseconds",
                               NetKind::network));
      }
      case LookupEnd::failed:
        break;
    }
    return fail(Error::net(unresolved, NetKind::dns));
  }
  std::string list;
  for (const std::string& a : *addresses) {
    if (a.find('%') != std::string::npos) continue;  // libcurl takes no zone in a pinned address
    if (!list.empty()) list += ',';
    list += a.find(':') != std::string::npos ? "[" + a + "]" : a;
  }
  if (list.empty()) return fail(Error::net(unresolved, NetKind::dns));
  // A pinned entry never expires in libcurl; each hop that needs the name
  // pins it anew. The old entry is dropped first: older libcurl versions
  // keep an entry they already have.
  const std::string hostPort = name->host + ":" + name->port;
  curl_slist* entries = curl_slist_append(nullptr, ("-" + hostPort).c_str());
  curl_slist* more = entries ? curl_slist_append(entries, (hostPort + ":" + list).c_str()) : nullptr;
  if (!more) {
    curl_slist_free_all(entries);
    return fail(Error::net("out of memory", NetKind::network));
  }
  return more;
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
  uint64_t wireLeft = kWireLimit;

  for (int redirects = 0;; ++redirects) {
    auto failure = [&](std::string_view reason, NetKind kind) {
      return fail(Error::net(op + " \"" + redactedURL(url) + "\": " + std::string(reason), kind));
    };
    if (ctx.cancelled()) return failure("context canceled", NetKind::network);
    const auto hopStart = Clock::now();
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - hopStart);
    if (left.count() <= 0) return failure(curl_easy_strerror(CURLE_OPERATION_TIMEDOUT), NetKind::network);

    auto hopOrigin = originOf(url);
    if (!hopOrigin) return fail(hopOrigin.error());
    // The credentials belong to the origin of the first request only.
    const bool sendCredentials = *hopOrigin == *origin;

    curl_slist* pinned = nullptr;
    if (ownResolver_) {
      auto entries = pinHopName(ctx, url, *hopOrigin, hopStart, deadline);
      if (!entries) return failure(entries.error().message(), entries.error().netKind());
      pinned = *entries;
    }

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
    t.watch = &watch_;
    errbuf_[0] = '\0';
    configure(Hop{method, url, body, headers, pinned, static_cast<long>(left.count())}, t);
    bool cancelled = false;
    std::string multiError;
    // libcurl's own timer normally ends the transfer first, with its own words.
    watch_.begin(ctx, deadline + kCallbackGrace, wireLeft);
    const CURLcode rc = perform(ctx, cancelled, multiError);
    const ConnectionWatch::Outcome watched = watch_.finish();
    curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, nullptr);
    curl_slist_free_all(headers);
    curl_easy_setopt(easy_, CURLOPT_RESOLVE, nullptr);
    curl_slist_free_all(pinned);
    wireLeft -= std::min(watched.taken, wireLeft);

    using End = ConnectionWatch::End;
    std::optional<Error> transferError;
    if (cancelled || watched.end == End::cancelled) {
      transferError = Error::net(op + " \"" + redactedURL(url) + "\": context canceled", NetKind::network);
    } else if (watched.end == End::timedOut) {
      transferError = Error::net(op + " \"" + redactedURL(url) + "\": " + curl_easy_strerror(CURLE_OPERATION_TIMEDOUT),
                                 NetKind::network);
    } else if (watched.end == End::wireLimit) {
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

std::unique_ptr<HttpClient> newHttpClient(std::optional<ParsedURL> proxy, std::string noProxy,
                                          HttpClientOptions options) {
  return std::make_unique<CurlClient>(std::move(proxy), std::move(noProxy), options);
}

}  // namespace tavrin
