// Trusted roots on mbedTLS, looked up by issuer during each verification.
//
// Given a CA file, libcurl's mbedTLS code parses the whole bundle into a
// chain owned by the connection: for some 150 roots, about 600 KiB of heap
// and most of a handshake's CPU. Here libcurl is given no roots at all.
// Every handshake's configuration gets a callback instead
// (mbedtls_ssl_conf_ca_cb), which mbedTLS asks, for each certificate of the
// chain it verifies, for the trusted certificates that may have issued it.
// The answer comes from a small index of the roots' files (a hash of each
// certificate's subject, and where the certificate is), made once and made
// again when the files change; only the certificates whose subject matches
// the issuer are read and parsed, and mbedTLS frees them when the
// verification is done. No parsed certificate is held between handshakes.
// mbedTLS itself still checks every candidate (name, key, CA flag, key
// usage) and the rest of the chain, the host name and the dates, exactly as
// with a chain it was given.
#include <mbedtls/asn1.h>
#include <mbedtls/platform.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "http/trusted_roots.h"

namespace tavrin {

namespace {

constexpr std::string_view kPemBegin = "-----BEGIN CERTIFICATE-----";
constexpr std::string_view kPemEnd = "-----END CERTIFICATE-----";

// A hash of a distinguished name as mbedTLS compares two of them: each
// attribute's type; its value, with UTF8String and PrintableString taken as
// one type whose ASCII letters compare in either case; and how attributes
// group into sets. Names that mbedTLS takes as equal hash equal; a rare
// collision only adds a candidate that mbedTLS then refuses.
uint64_t nameKey(const mbedtls_x509_name* n) {
  uint64_t h = 0xcbf29ce484222325ull;  // FNV-1a
  auto mix = [&h](unsigned char c) { h = (h ^ c) * 0x100000001b3ull; };
  auto mixLength = [&mix](size_t len) {
    for (int i = 0; i < 4; ++i) mix(static_cast<unsigned char>(len >> (8 * i)));
  };
  for (; n != nullptr; n = n->next) {
    mix(static_cast<unsigned char>(n->oid.tag));
    mixLength(n->oid.len);
    for (size_t i = 0; i < n->oid.len; ++i) mix(n->oid.p[i]);
    const bool text = n->val.tag == MBEDTLS_ASN1_UTF8_STRING || n->val.tag == MBEDTLS_ASN1_PRINTABLE_STRING;
    mix(text ? 0 : static_cast<unsigned char>(n->val.tag));  // no value has tag 0
    mixLength(n->val.len);
    for (size_t i = 0; i < n->val.len; ++i) {
      unsigned char c = n->val.p[i];
      if (text && c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c - 'A' + 'a');
      mix(c);
    }
    mix(n->MBEDTLS_PRIVATE(next_merged));
  }
  return h;
}

// Parses one certificate (PEM text or DER) onto `chain`: 0 on success.
int parseOnto(mbedtls_x509_crt* chain, std::string& bytes, bool pem) {
  if (!pem) return mbedtls_x509_crt_parse_der(chain, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  // mbedTLS reads PEM only from a buffer that ends in a NUL, counted.
  bytes.push_back('\0');
  const int rc = mbedtls_x509_crt_parse(chain, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  bytes.pop_back();
  return rc;
}

}  // namespace

struct TrustedRoots::Lookup {
  struct Entry {
    uint64_t subject;  // nameKey of the certificate's subject
    uint32_t source;   // index into sources
    bool pem;
    uint64_t offset;
    uint32_t length;
  };

  std::vector<std::string> sources;
  std::vector<Entry> entries;  // by subject
  RootsStamp stamp;
  bool made = false;
  std::string failure;  // the file gave no certificate or the folder could not be listed

  // Every certificate of one file into the index; the number found. The
  // file is read a piece at a time: a bundle of a few hundred KB is never
  // in memory whole.
  size_t add(const std::string& path) {
    constexpr size_t kPiece = 16384;
    const uint32_t source = static_cast<uint32_t>(sources.size());
    sources.push_back(path);
    size_t found = 0;
    auto index = [&](uint64_t offset, std::string bytes, bool pem) {
      mbedtls_x509_crt crt;
      mbedtls_x509_crt_init(&crt);
      if (parseOnto(&crt, bytes, pem) == 0) {
        entries.push_back(Entry{nameKey(&crt.subject), source, pem, offset, static_cast<uint32_t>(bytes.size())});
        ++found;
      }
      mbedtls_x509_crt_free(&crt);
    };
    std::string text;   // the part of the file not yet indexed
    uint64_t base = 0;  // where `text` starts in the file
    uint64_t read = 0;
    bool pem = false;
    for (bool end = false; !end;) {
      auto piece = platform::readFileRange(path, read, kPiece);
      if (!piece) break;
      end = piece->size() < kPiece;
      read += piece->size();
      text += *piece;
      for (size_t at; (at = text.find(kPemBegin)) != std::string::npos;) {
        const size_t stop = text.find(kPemEnd, at);
        if (stop == std::string::npos) break;
        const size_t length = stop + kPemEnd.size() - at;
        pem = true;
        index(base + at, text.substr(at, length), true);
        text.erase(0, at + length);
        base += at + length;
      }
      // Kept: an unfinished certificate, or what may be the start of one.
      const size_t begin = text.find(kPemBegin);
      const size_t drop = begin != std::string::npos        ? begin
                          : text.size() > kPemBegin.size() ? text.size() - kPemBegin.size()
                                                             : 0;
      text.erase(0, drop);
      base += drop;
    }
    // A file without PEM is one certificate in DER, as mbedTLS reads it
    // (no certificate is anywhere near this size).
    constexpr uint64_t kLargestDer = 65536;
    if (!pem && read > 0 && read <= kLargestDer) {
      if (auto der = platform::readFileRange(path, 0, static_cast<size_t>(read))) index(0, std::move(*der), false);
    }
    if (found == 0) sources.pop_back();
    return found;
  }

  // The index of the files as `now` saw them.
  void make(const std::string& file, const std::string& dir, const RootsStamp& now) {
    sources.clear();
    entries.clear();
    stamp = now;
    failure.clear();
    // libcurl's words for either.
    if (!file.empty() && add(file) == 0) failure = "Error reading ca cert file " + file;
    if (!dir.empty()) {
      auto names = platform::listFilesFollowingLinks(dir);
      if (!names && failure.empty()) failure = "Error reading ca cert path " + dir;
      if (names) {
        for (const std::string& name : *names) add(platform::joinPath(dir, name));
      }
    }
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.subject < b.subject; });
    entries.shrink_to_fit();
    sources.shrink_to_fit();
    made = true;
  }

  // mbedTLS's question: the trusted certificates that may have issued
  // `child`, as a chain it frees (none: an empty answer).
  static int candidates(void* self, const mbedtls_x509_crt* child, mbedtls_x509_crt** out) {
    auto* lookup = static_cast<Lookup*>(self);
    *out = nullptr;
    const uint64_t issuer = nameKey(&child->issuer);
    auto [first, last] = std::equal_range(
        lookup->entries.begin(), lookup->entries.end(), Entry{issuer, 0, false, 0, 0},
        [](const Entry& a, const Entry& b) { return a.subject < b.subject; });
    if (first == last) return 0;
    auto* chain = static_cast<mbedtls_x509_crt*>(mbedtls_calloc(1, sizeof(mbedtls_x509_crt)));
    if (chain == nullptr) return MBEDTLS_ERR_X509_ALLOC_FAILED;
    mbedtls_x509_crt_init(chain);
    bool any = false;
    for (auto e = first; e != last; ++e) {
      auto bytes = platform::readFileRange(lookup->sources[e->source], e->offset, e->length);
      // A file changed since the index was made is read again at the next
      // handshake; what no longer parses here is no candidate.
      if (bytes && parseOnto(chain, *bytes, e->pem) == 0) any = true;
    }
    if (!any) {
      mbedtls_x509_crt_free(chain);
      mbedtls_free(chain);
      return 0;
    }
    *out = chain;
    return 0;
  }
};

// The key-exchange groups offered, in order. mbedTLS sends a TLS 1.3 key
// share for the first one only, so that one is what every handshake,
// resumed ones included, computes. P-256 first: generating its key uses the
// generator's precomputed tables, which X25519's ladder has no use for, and
// on a router's 32-bit CPU its whole exchange costs about two thirds of
// X25519's. Servers take the share they are sent when they support its
// group (OpenSSL, Go), so no extra round trip; the rest follow for those
// that want another, and every one of them is an ephemeral exchange.
const uint16_t kGroups[] = {
#if defined(MBEDTLS_ECP_DP_SECP256R1_ENABLED)
    MBEDTLS_SSL_IANA_TLS_GROUP_SECP256R1,
#endif
#if defined(MBEDTLS_ECP_DP_CURVE25519_ENABLED)
    MBEDTLS_SSL_IANA_TLS_GROUP_X25519,
#endif
#if defined(MBEDTLS_ECP_DP_SECP384R1_ENABLED)
    MBEDTLS_SSL_IANA_TLS_GROUP_SECP384R1,
#endif
#if defined(MBEDTLS_ECP_DP_CURVE448_ENABLED)
    MBEDTLS_SSL_IANA_TLS_GROUP_X448,
#endif
#if defined(MBEDTLS_ECP_DP_SECP521R1_ENABLED)
    MBEDTLS_SSL_IANA_TLS_GROUP_SECP521R1,
#endif
    MBEDTLS_SSL_IANA_TLS_GROUP_NONE,
};

TrustedRoots::Lookup* TrustedRoots::newLookup() { return new Lookup(); }

void TrustedRoots::DropLookup::operator()(Lookup* l) const { delete l; }

void TrustedRoots::configure(CURL* e) const {
  // libcurl parses nothing: its built-in file is in the index instead.
  for (CURLoption o : {CURLOPT_CAINFO, CURLOPT_PROXY_CAINFO, CURLOPT_CAPATH, CURLOPT_PROXY_CAPATH}) {
    curl_easy_setopt(e, o, nullptr);
  }
}

CURLcode TrustedRoots::beginHandshake(void* tlsConfig) {
  auto* conf = static_cast<mbedtls_ssl_config*>(tlsConfig);
  if (!lookup_->made || lookup_->stamp != seen()) lookup_->make(file_, dir_, seen());
  // As libcurl fails a CA file or folder that mbedTLS cannot read.
  failure_ = lookup_->failure;
  if (!failure_.empty()) return CURLE_SSL_CACERT_BADFILE;
  mbedtls_ssl_conf_ca_cb(conf, &Lookup::candidates, lookup_.get());
  // libcurl turns TLS 1.2 session tickets off; its session cache keeps and
  // offers them as it does TLS 1.3 tickets, so a server that resumes by
  // ticket alone resumes too.
  mbedtls_ssl_conf_session_tickets(conf, MBEDTLS_SSL_SESSION_TICKETS_ENABLED);
  mbedtls_ssl_conf_groups(conf, kGroups);
  return CURLE_OK;
}

}  // namespace tavrin
