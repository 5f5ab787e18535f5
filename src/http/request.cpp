// Requests: header names and values.
#include <utility>

#include "http/client.h"

namespace tavrin {

// Changes ASCII letters only: "content-TYPE" becomes "Content-Type", and other bytes stay as they
// are.
std::string canonicalHeaderName(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    } else if (!upper && c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
    upper = c == '-';
  }
  return out;
}

namespace {

// Leaves exactly one entry for the name: the first match is overwritten in place, keeping its
// position, and later ones are erased. Stored names are compared byte for byte, so an entry
// matches only if it is already in canonical form.
void putHeader(std::vector<HttpHeader>& headers, std::string_view name, std::string value, bool credential) {
  std::string canonical = canonicalHeaderName(name);
  bool replaced = false;
  for (auto it = headers.begin(); it != headers.end();) {
    if (it->name != canonical) {
      ++it;
    } else if (!replaced) {
      it->value = std::move(value);
      // Replaced along with the value, so setHeader clears a mark that setCredentialHeader left.
      it->credential = credential;
      replaced = true;
      ++it;
    } else {
      it = headers.erase(it);
    }
  }
  if (!replaced) headers.push_back(HttpHeader{std::move(canonical), std::move(value), credential});
}

}  // namespace

void HttpRequest::setHeader(std::string_view name, std::string value) {
  putHeader(headers, name, std::move(value), false);
}

void HttpRequest::setCredentialHeader(std::string_view name, std::string value) {
  putHeader(headers, name, std::move(value), true);
}

}  // namespace tavrin
