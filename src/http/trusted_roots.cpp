// The trusted roots' files as a stamp, and the part of TrustedRoots that
// every TLS library shares.
#include "http/trusted_roots.h"

#include <utility>

namespace tavrin {

RootsStamp stampRoots(const std::string& file, const std::string& dir, bool eachFile) {
  RootsStamp s;
  if (!file.empty()) s.paths.emplace_back(file, platform::fileStamp(file));
  if (!dir.empty()) {
    // A folder's own stamp shows files added, removed or renamed; each
    // file's (with eachFile) one rewritten in place.
    s.paths.emplace_back(dir, platform::fileStamp(dir));
    if (!eachFile) return s;
    if (auto names = platform::listFilesFollowingLinks(dir)) {
      for (const std::string& name : *names) {
        std::string path = platform::joinPath(dir, name);
        auto stamp = platform::fileStamp(path);
        s.paths.emplace_back(std::move(path), stamp);
      }
    }
  }
  return s;
}

TrustedRoots::TrustedRoots(std::string file, std::string dir)
    : file_(std::move(file)), dir_(std::move(dir)), fileSet_(!file_.empty()), dirSet_(!dir_.empty()) {
  const curl_version_info_data* v = curl_version_info(CURLVERSION_NOW);
  if (!fileSet_ && v->cainfo) file_ = v->cainfo;
  if (!dirSet_ && v->capath) dir_ = v->capath;
  lookup_.reset(newLookup());
}

bool TrustedRoots::changed() {
  // The system's own folder (/etc/ssl/certs on Debian: some 300 links) is
  // kept by its package tools, which add and remove links: its own stamp
  // shows that. A folder given is watched file by file.
  RootsStamp now = stampRoots(file_, dir_, dirSet_);
  const bool differs = looked_ && now != seen_;
  seen_ = std::move(now);
  looked_ = true;
  return differs;
}

const RootsStamp& TrustedRoots::seen() {
  if (!looked_) changed();
  return seen_;
}

}  // namespace tavrin
