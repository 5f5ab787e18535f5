// The root certificates the client trusts: the file SSL_CERT_FILE names and
// the folder SSL_CERT_DIR names, each in place of the TLS library's built-in
// default; how every new TLS handshake is given them; and whether they have
// changed since the connections and sessions the client holds were made.
#pragma once

#include <curl/curl.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/files.h"

namespace tavrin {

// What the roots' files were when last looked at: the file's stamp, the
// folder's and, with `eachFile`, each of its files'. Equal stamps: nothing
// changed.
struct RootsStamp {
  std::vector<std::pair<std::string, std::optional<platform::FileStamp>>> paths;
  bool operator==(const RootsStamp&) const = default;
};
// `file` and `dir` may each be empty (none).
RootsStamp stampRoots(const std::string& file, const std::string& dir, bool eachFile);

class TrustedRoots {
 public:
  // Empty: the TLS library's default.
  TrustedRoots(std::string file, std::string dir);
  TrustedRoots(const TrustedRoots&) = delete;
  TrustedRoots& operator=(const TrustedRoots&) = delete;

  // Looks at the roots' files: true when they changed since the previous
  // call (false on the first), and the connections and TLS sessions made
  // before, verified against the old roots, are to be dropped. Called once
  // per request; the request's handshakes go by what it saw.
  bool changed();

  // Sets a transfer's trust options, for its server and an https proxy.
  void configure(CURL* easy) const;

  // Called at the start of every new TLS handshake with the TLS library's
  // configuration (what CURLOPT_SSL_CTX_FUNCTION hands over).
  // CURLE_SSL_CACERT_BADFILE when the file or folder cannot be read, as
  // libcurl fails it; failure() then says which.
  CURLcode beginHandshake(void* tlsConfig);
  const std::string& failure() const { return failure_; }

  // The TLS library's part (a file of its own per library).
  struct Lookup;
  struct DropLookup {
    void operator()(Lookup* l) const;
  };

 private:
  // The file and folder given, or else libcurl's built-in ones.
  std::string file_, dir_;
  bool fileSet_, dirSet_;  // given by the environment rather than built in
  std::string failure_;
  RootsStamp seen_;  // at the last look
  bool looked_ = false;
  const RootsStamp& seen();  // looks first if never looked
  std::unique_ptr<Lookup, DropLookup> lookup_;

  static Lookup* newLookup();  // by the TLS library's file
};

}  // namespace tavrin
