// One hop on libcurl: its options, the callbacks that read the answer and
// the wait for the transfer to end.
#include "http/transfer.h"

#include <algorithm>

#include "base/text.h"

namespace tavrin {

namespace {

using Clock = std::chrono::steady_clock;

constexpr long kConnectTimeoutMs = 30'000;
// From the start of a TLS handshake to its end.
constexpr auto kTLSHandshakeLimit = std::chrono::seconds(10);
constexpr long kKeepAliveSeconds = 30;
constexpr long kIdleConnectionSeconds = 90;
// A redirect's own body is read up to this much and thrown away.
constexpr size_t kRedirectBodyLimit = 4096;
// Once the first JSON value is complete, the rest of the answer is read only
// so that the connection can be kept: while it keeps coming, with no gap
// longer than kTailPause, and for kTailLimit at most. A server sends the
// rest (a line feed, the end of a chunked body) with the value or right
// behind it, so it comes in the same read or a few packets later; a rest
// still missing after 300 ms, more than a round trip on nearly any link, is
// being held back, and waiting longer would cost more than the new
// connection it saves. Both bounds are small beside the request's 15 s.
constexpr auto kTailPause = std::chrono::milliseconds(300);
constexpr auto kTailLimit = std::chrono::seconds(2);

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
    t->encoded = false;
    size_t sp = line.find(' ');
    if (sp != std::string_view::npos) {
      for (size_t i = sp + 1; i < line.size() && asciiIsDigit(line[i]); ++i) {
        t->status = t->status * 10 + (line[i] - '0');
      }
    }
  } else if (startsWithFold(line, "location:")) {
    t->location = std::string(trimOWS(line.substr(9)));
  } else if (startsWithFold(line, "content-encoding:")) {
    t->encoded = !trimOWS(line.substr(17)).empty();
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
    curl_easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &t->announced);
    if (t->keepBody && t->announced > 0) {
      t->body.reserve(std::min(t->limit, static_cast<size_t>(t->announced)));
    }
  }
  const size_t take = std::min(n, t->limit - t->received);
  if (!t->valueComplete()) {
    if (t->keepBody) t->body.append(data, take);
    if (t->json && t->json->feed(std::string_view(data, take))) t->valueCompletedAt = Clock::now();
  }
  // Past the value, bytes are only counted: they are never used.
  if (t->valueComplete()) t->lastArrival = Clock::now();
  t->received += take;
  // An answer of exactly the limit ends here when its length says so (the
  // length of a body as sent: not of an encoded one, which is counted
  // decoded); any other answer that reaches the limit is longer, or may be.
  const bool endsHere = take == n && !t->encoded && t->announced >= 0 &&
                        static_cast<curl_off_t>(t->received) == t->announced;
  if (t->received == t->limit && !endsHere) {
    // Any other count than n makes libcurl end the transfer and close the
    // connection: nothing past the limit is read, nor waited for.
    t->limitReached = true;
    return n == 0 ? 1 : 0;
  }
  return n;
}

bool tailPaused(const Transfer& t, Clock::time_point now) {
  return t.valueComplete() &&
         (now - *t.lastArrival >= kTailPause || now - *t.valueCompletedAt >= kTailLimit);
}

// How long the wait loop may sleep before the tail's reading must be looked
// at again.
int tailWaitMs(const Transfer& t, Clock::time_point now) {
  if (!t.valueComplete()) return 1000;
  const auto until = std::min(*t.lastArrival + kTailPause, *t.valueCompletedAt + kTailLimit);
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
  return static_cast<int>(std::clamp<decltype(ms)>(ms, 0, 1000));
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
// connection is up by then), with the TLS library's configuration for it;
// a reused connection never gets here.
CURLcode onTLSStart(CURL*, void* tlsConfig, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  t->handshakeStarted = Clock::now();
  return t->roots->beginHandshake(tlsConfig);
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

// Where libcurl takes the hop, and with which proxy settings.
void configureRoute(CURL* e, const HopRoute& route, const std::optional<ParsedURL>& proxy) {
  // Unset: libcurl reads the environment; "": direct, the environment shut out.
  curl_easy_setopt(e, CURLOPT_PROXY, route.curlProxy ? route.curlProxy->c_str() : nullptr);
  if (!route.viaProxy || !proxy) return;
  curl_easy_setopt(e, CURLOPT_NOPROXY, "");  // the environment's NO_PROXY plays no part
  curl_easy_setopt(e, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC));
  // Only user name and password beside "no authentication"; never GSS-API.
  curl_easy_setopt(e, CURLOPT_SOCKS5_AUTH, static_cast<long>(CURLAUTH_BASIC));
  if (proxy->hasUserinfo) {
    curl_easy_setopt(e, CURLOPT_PROXYUSERNAME, proxy->username.c_str());
    curl_easy_setopt(e, CURLOPT_PROXYPASSWORD, proxy->password.c_str());
  }
}

}  // namespace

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

curl_slist* hopHeaderLines(const std::vector<HttpHeader>& headers, bool sendCredentials, bool keepContentType) {
  // libcurl adds "Accept: */*", "Expect: 100-continue" and a form
  // Content-Type to POSTs on its own: an empty value removes each.
  curl_slist* lines = nullptr;
  bool hasContentType = false;
  auto add = [&lines](const std::string& line) {
    if (curl_slist* next = curl_slist_append(lines, line.c_str())) lines = next;
  };
  add("Accept:");
  add("Expect:");
  for (const HttpHeader& h : headers) {
    if (h.credential && !sendCredentials) continue;
    if (canonicalHeaderName(h.name) == "Content-Type") {
      if (!keepContentType) continue;
      hasContentType = true;
    }
    // "Name:" alone would remove the header; "Name;" sends it empty.
    add(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
  }
  if (!hasContentType) add("Content-Type:");
  return lines;
}

void configureTransfer(CURL* e, const HopSetup& hop, Transfer& t) {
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
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, hop.errorBuffer);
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
  t.roots = &hop.roots;
  hop.roots.configure(e);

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
  configureRoute(e, hop.route, hop.proxy);
}

TransferEnd runTransfer(CURLM* multi, Transfer& t, CancelContext& ctx) {
  CURL* const easy = t.easy;
  TransferEnd end;
  if (curl_multi_add_handle(multi, easy) != CURLM_OK) {
    end.code = CURLE_FAILED_INIT;
    end.multiError = "cannot start the transfer";
    return end;
  }
  // Runs on the cancelling thread: only wakes the poll below.
  const auto listener = ctx.addListener([multi] { curl_multi_wakeup(multi); });
  for (;;) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi, &running);
    bool done = false;
    int queued = 0;
    while (CURLMsg* m = curl_multi_info_read(multi, &queued)) {
      if (m->msg == CURLMSG_DONE && m->easy_handle == easy) {
        end.code = m->data.result;
        done = true;
      }
    }
    if (done) break;
    if (mc == CURLM_OK && ctx.cancelled()) {
      end.cancelled = true;
      break;
    }
    // The value is complete and the rest stopped coming: the transfer is
    // removed unfinished below, which closes its connection.
    if (mc == CURLM_OK && tailPaused(t, Clock::now())) break;
    if (mc == CURLM_OK) mc = curl_multi_poll(multi, nullptr, 0, tailWaitMs(t, Clock::now()), nullptr);
    if (mc != CURLM_OK) {
      end.multiError = curl_multi_strerror(mc);
      end.code = CURLE_FAILED_INIT;
      break;
    }
    if (ctx.cancelled()) {
      end.cancelled = true;
      break;
    }
  }
  ctx.removeListener(listener);
  curl_multi_remove_handle(multi, easy);  // aborts a transfer still running
  return end;
}

}  // namespace tavrin
