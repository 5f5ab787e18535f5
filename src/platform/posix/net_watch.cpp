// Address change notices on Linux: a route netlink socket subscribed to the
// IPv6 address and link groups, read by the agent's one waiting thread.
// Routes, neighbours and IPv4 addresses are not subscribed to: they cannot
// move the address the agent reports. Elsewhere there are no notices.
#include "platform/net.h"

#ifdef __linux__

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/posix/os_error.h"
#include "platform/posix/process_waiter.h"

namespace tavrin::platform {

namespace {

class NetlinkWatch final : public AddressWatch {
 public:
  NetlinkWatch(int fd, std::function<void()> onChange, std::function<void(const Error&)> onLost)
      : fd_(fd), onChange_(std::move(onChange)), onLost_(std::move(onLost)) {}

  ~NetlinkWatch() override {
    if (watched_) waiter::unwatchReadable(fd_);
    ::close(fd_);
  }

  Result<void> start() {
    auto watched = waiter::watchReadableRepeatedly(fd_, [this] { return readable(); });
    if (!watched) return watched;
    watched_ = true;
    return {};
  }

 private:
  // Reads every notice queued; true while the socket is still worth watching.
  bool readable() {
    bool changed = false;
    alignas(nlmsghdr) char buf[8192];
    for (;;) {
      const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        // The queue overflowed (a burst of changes): notices were lost, so
        // something changed.
        if (errno == ENOBUFS) {
          changed = true;
          continue;
        }
        onLost_(posixError("read network change notices", errno));
        return false;
      }
      if (n == 0) break;
      size_t left = static_cast<size_t>(n);
      for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
        changed = changed || concerns(*h);
      }
    }
    if (changed) onChange_();
    return true;
  }

  static bool concerns(const nlmsghdr& h) {
    switch (h.nlmsg_type) {
      case RTM_NEWLINK:
      case RTM_DELLINK:
        return true;
      case RTM_NEWADDR:
      case RTM_DELADDR: {
        if (h.nlmsg_len < NLMSG_LENGTH(sizeof(ifaddrmsg))) return false;
        const auto* a = reinterpret_cast<const ifaddrmsg*>(reinterpret_cast<const char*>(&h) + NLMSG_HDRLEN);
        return a->ifa_family == AF_INET6;
      }
      default:
        return false;
    }
  }

  const int fd_;
  std::function<void()> onChange_;
  std::function<void(const Error&)> onLost_;
  bool watched_ = false;
};

}  // namespace

Result<std::unique_ptr<AddressWatch>> watchAddressChanges(std::function<void()> onChange,
                                                          std::function<void(const Error&)> onLost) {
  const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return fail(posixError("open network change notices", errno));
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  local.nl_groups = RTMGRP_LINK | RTMGRP_IPV6_IFADDR;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    const int err = errno;
    ::close(fd);
    return fail(posixError("open network change notices", err));
  }
  auto watch = std::make_unique<NetlinkWatch>(fd, std::move(onChange), std::move(onLost));
  if (auto started = watch->start(); !started) return fail(started.error());
  return std::unique_ptr<AddressWatch>(std::move(watch));
}

}  // namespace tavrin::platform

#else

namespace tavrin::platform {

Result<std::unique_ptr<AddressWatch>> watchAddressChanges(std::function<void()>, std::function<void(const Error&)>) {
  return fail("network change notices are not available on this system");
}

}  // namespace tavrin::platform

#endif  // __linux__
