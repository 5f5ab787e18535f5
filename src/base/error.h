// Error values and results.
//
// An Error is a message with an optional cause chain and optional typed
// detail. Wrapping keeps the cause, so a caller can still ask what kind of
// failure lies underneath ("does not exist", a DNS failure, a refused
// activation ...). Distinguished errors are single values recognised by
// identity anywhere in the chain.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace tavrin {

// What kind of network failure an HTTP exchange ended with; the diagnostic
// classifier maps these onto error codes.
enum class NetKind {
  none,
  dns,        // the host or the proxy name could not be resolved
  tlsVerify,  // certificate untrusted, wrong host name, expired, ...
  network,    // any other failed exchange: refused, reset, proxy, timeout, cancel
};

// What an operating-system failure means, in the terms every platform shares.
enum class OsErrorKind {
  other,
  notFound,       // the file or directory does not exist
  alreadyExists,  // an exclusive create found the name taken
};

// One object per detail type, whose address names the type: no run-time type
// information needed.
template <class T>
inline constexpr char detailTag = 0;

class Error {
 public:
  // A new error with only a message.
  static Error make(std::string message);
  // "prefix" + cause.message(); the cause stays attached.
  static Error wrap(std::string_view prefix, const Error& cause);
  // An operating-system failure: message as given, the system's own error
  // code (errno, or a Windows error code) and its portable kind.
  static Error os(std::string message, int code, OsErrorKind kind = OsErrorKind::other);
  // A failed network exchange of the given kind.
  static Error net(std::string message, NetKind kind);
  // An error carrying a typed detail record (for example ActivationHTTPError).
  template <class T>
  static Error withDetail(std::string message, T detail) {
    Error e = make(std::move(message));
    e.node_->detail = std::make_shared<const T>(std::move(detail));
    e.node_->detailType = &detailTag<T>;
    return e;
  }

  const std::string& message() const { return node_->message; }
  // The directly wrapped error, or nullptr.
  const Error* cause() const { return node_->cause ? &*node_->cause : nullptr; }

  // True when this error or any error it wraps is `target` itself (identity).
  bool is(const Error& target) const;
  // The first OS error code found along the chain, or 0.
  int osErrno() const;
  // The kind of the first OS failure along the chain (other when none).
  OsErrorKind osErrorKind() const;
  // True when the chain's OS failure is "does not exist".
  bool notExist() const;
  // True when the chain's OS failure is "already exists".
  bool alreadyExists() const;
  // The first network kind along the chain, or NetKind::none.
  NetKind netKind() const;
  // The first detail of type T along the chain, or nullptr.
  template <class T>
  const T* as() const {
    for (const Node* n = node_.get(); n; n = n->cause ? n->cause->node_.get() : nullptr) {
      if (n->detailType == &detailTag<T>) return static_cast<const T*>(n->detail.get());
    }
    return nullptr;
  }

 private:
  struct Node {
    std::string message;
    std::shared_ptr<const Error> cause;
    int errnum = 0;
    OsErrorKind osKind = OsErrorKind::other;
    NetKind kind = NetKind::none;
    std::shared_ptr<const void> detail;
    const void* detailType = nullptr;  // detailTag<T> of the detail's type
  };
  explicit Error(std::shared_ptr<Node> n) : node_(std::move(n)) {}
  std::shared_ptr<Node> node_;
};

template <class T>
using Result = std::expected<T, Error>;

// Shorthand for returning a failure: `return fail(err);`
inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error::make(std::move(message)));
}

// The message of an optional error as log lines write it ("<nil>" when absent).
std::string errorText(const Error* e);

}  // namespace tavrin
