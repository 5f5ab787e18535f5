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
// folder's and each of its files'. Equal stamps: nothing changed.
struct RootsStamp {
  std::vector<std::pair<std::string, std::optional<platform::FileStamp>>> paths;
  bool operator==(const RootsStamp&) const = default;
};
// `file` and `dir` may each be empty (none).
RootsStamp stampRoots(const std::string& file, const std::string& dir);

class TrustedRoots {
 public:
  // Empty: the TLS library's default.
  TrustedRoots(std::string file, std::string dir);
  TrustedRoots(const TrustedRoots&) = delete;
  TrustedRoots& operator=(const TrustedRoots&) = delete;

  // True when the roots' files changed since the previous call (false on
  // the first): the connections and TLS sessions made before were verified
  // against the old roots and are to be dropped.
  bool changed();

  // Sets a transfer's trust options, for its server and an https proxy.
  void configure(CURL* easy) const;

  // Called at the start of every new TLS handshake with the TLS library's
  // configuration (what CURLOPT_SSL_CTX_FUNCTION hands over).
  CURLcode beginHandshake(void* tlsConfig);

  // Where the TLS library takes the roots from without a setting of the
  // client's: libcurl's built-in file and folder.
  const std::string& file() const { return file_; }
  const std::string& dir() const { return dir_; }

  // The TLS library's part (a file of its own per library).
  struct Lookup;
  struct DropLookup {
    void operator()(Lookup* l) const;
  };

 private:
  std::string file_, dir_;
  bool fileSet_, dirSet_;  // given by the environment rather than built in
  RootsStamp seen_;
  bool looked_ = false;
  std::unique_ptr<Lookup, DropLookup> lookup_;

  static Lookup* newLookup();  // by the TLS library's file
};

}  // namespace tavrin
