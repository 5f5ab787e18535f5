// Trusted roots on OpenSSL: one store, made once and kept between
// connections, made again when the files change.
//
// Given a CA folder as well as a file (libcurl's built-in default names
// both), libcurl on OpenSSL keeps no store between connections: every new
// connection loads the whole bundle again. And the store it does keep (a
// file alone) is kept by the file's name for a day, whatever happens to
// the file. Here libcurl is given neither: each new handshake's SSL_CTX is
// handed the client's own store, with the file loaded and the folder looked
// up by hash (certificates read as they are asked for) as libcurl would
// load them, and the verification flags libcurl sets.
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include "http/trusted_roots.h"

namespace tavrin {

struct TrustedRoots::Lookup {
  X509_STORE* store = nullptr;
  RootsStamp stamp;
  std::string failure;  // the file or folder could not be loaded

  ~Lookup() { X509_STORE_free(store); }

  // The store of the files as `now` saw them.
  void make(const std::string& file, const std::string& dir, const RootsStamp& now) {
    X509_STORE_free(store);
    stamp = now;
    store = X509_STORE_new();
    failure.clear();
    // libcurl's words for either.
    if (store == nullptr) {
      failure = "out of memory";
    } else if (!file.empty() && X509_STORE_load_file(store, file.c_str()) != 1) {
      failure = "error setting certificate file: " + file;
    } else if (!dir.empty() && X509_STORE_load_path(store, dir.c_str()) != 1) {
      failure = "error setting certificate path: " + dir;
    }
    // As libcurl sets them: the trusted store's issuers first, and an
    // intermediate CA in it a trust anchor.
    if (store) X509_STORE_set_flags(store, X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
  }
};

TrustedRoots::Lookup* TrustedRoots::newLookup() { return new Lookup(); }

void TrustedRoots::DropLookup::operator()(Lookup* l) const { delete l; }

void TrustedRoots::configure(CURL* e) const {
  for (CURLoption o : {CURLOPT_CAINFO, CURLOPT_PROXY_CAINFO, CURLOPT_CAPATH, CURLOPT_PROXY_CAPATH}) {
    curl_easy_setopt(e, o, nullptr);
  }
  // libcurl's own store cache would stand in for the one set below.
  curl_easy_setopt(e, CURLOPT_CA_CACHE_TIMEOUT, 0L);
}

CURLcode TrustedRoots::beginHandshake(void* tlsConfig) {
  if (!lookup_->store || lookup_->stamp != seen()) lookup_->make(file_, dir_, seen());
  failure_ = lookup_->failure;
  if (!failure_.empty()) return CURLE_SSL_CACERT_BADFILE;
  auto* ctx = static_cast<SSL_CTX*>(tlsConfig);
  SSL_CTX_set1_cert_store(ctx, lookup_->store);
  // libcurl turns TLS 1.2 session tickets off; its session cache keeps and
  // offers the session they come with as it does a TLS 1.3 one, so a
  // server that resumes by ticket alone (or has dropped the session from
  // its cache) resumes too.
  SSL_CTX_clear_options(ctx, SSL_OP_NO_TICKET);
  return CURLE_OK;
}

}  // namespace tavrin
