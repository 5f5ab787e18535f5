/*
 * Builds errors as shared nodes and answers questions about them by walking from the outermost
 * node down through its causes. Copies of an Error share one node, which is what lets is() compare
 * pointers instead of texts.
 */
#include "base/error.h"

#include <cerrno>

namespace tavrin {

Error Error::make(std::string message) {
  auto n = std::make_shared<Node>();
  n->message = std::move(message);
  return Error(std::move(n));
}

Error Error::wrap(std::string_view prefix, const Error& cause) {
  auto n = std::make_shared<Node>();
  n->message.reserve(prefix.size() + cause.message().size());
  // The full text is joined here, so message() never walks the chain: "open: " around "denied"
  // stores "open: denied".
  n->message.append(prefix).append(cause.message());
  n->cause = std::make_shared<const Error>(cause);
  return Error(std::move(n));
}

Error Error::os(std::string message, int code, OsErrorKind kind) {
  Error e = make(std::move(message));
  // Writing to the node is sound here because no other Error shares it yet.
  e.node_->errnum = code;
  e.node_->osKind = kind;
  return e;
}

Error Error::net(std::string message, NetKind kind) {
  Error e = make(std::move(message));
  e.node_->kind = kind;
  return e;
}

bool Error::is(const Error& target) const {
  for (const Error* e = this; e; e = e->cause()) {
    // Two separate make() calls with equal text do not match; only copies of the target do.
    if (e->node_ == target.node_) return true;
  }
  return false;
}

int Error::osErrno() const {
  for (const Error* e = this; e; e = e->cause()) {
    if (e->node_->errnum != 0) return e->node_->errnum;
  }
  return 0;
}

OsErrorKind Error::osErrorKind() const {
  for (const Error* e = this; e; e = e->cause()) {
    // Either a nonzero code or a specific kind marks an OS failure, so code 5 with the default
    // kind ends the walk and yields other.
    if (e->node_->errnum != 0 || e->node_->osKind != OsErrorKind::other) return e->node_->osKind;
  }
  return OsErrorKind::other;
}

bool Error::notExist() const { return osErrorKind() == OsErrorKind::notFound; }

bool Error::alreadyExists() const { return osErrorKind() == OsErrorKind::alreadyExists; }

NetKind Error::netKind() const {
  for (const Error* e = this; e; e = e->cause()) {
    if (e->node_->kind != NetKind::none) return e->node_->kind;
  }
  return NetKind::none;
}

std::string errorText(const Error* e) { return e ? e->message() : std::string("<nil>"); }

}  // namespace tavrin
