// The HTTP client's own resolver: name lookups on threads it can abandon,
// for where libcurl's resolver is not asynchronous and a lookup inside a
// transfer could neither be stopped nor held to the time limit.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"

namespace tavrin {

class HostResolver {
 public:
  using Clock = std::chrono::steady_clock;
  // Looks a name up, however long that takes: the addresses as text.
  using Lookup = std::function<Result<std::vector<std::string>>(const std::string& host)>;
  using Now = std::function<Clock::time_point()>;

  // How long an answer is used: libcurl's own DNS cache time, so that a
  // refresh every 30 s looks its name up once a minute whichever resolver
  // runs.
  static constexpr auto kCacheTime = std::chrono::seconds(60);

  // Why a lookup gave no addresses.
  enum class End { failed, cancelled, timedOut };

  explicit HostResolver(Lookup lookup = defaultLookup(), Now now = Clock::now);
  HostResolver(const HostResolver&) = delete;
  HostResolver& operator=(const HostResolver&) = delete;

  // The addresses of `host` (letter case aside): a fresh earlier answer,
  // else a lookup on a thread of its own, waited for until `deadline` or
  // ctx's cancellation. A lookup given up on keeps running and is waited
  // for again by the next call for the name: one thread per name at most.
  // One caller at a time.
  std::expected<std::vector<std::string>, End> lookUp(CancelContext& ctx, const std::string& host,
                                                      Clock::time_point deadline);

 private:
  struct Pending;
  struct CachedAnswer {
    std::vector<std::string> addresses;
    Clock::time_point answeredAt;
  };
  static Lookup defaultLookup();

  Lookup lookup_;
  Now now_;
  std::map<std::string, CachedAnswer> answers_;            // by lower-case name
  std::map<std::string, std::shared_ptr<Pending>> pending_;  // given up on, maybe still running
};

}  // namespace tavrin
