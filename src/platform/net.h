// The network as the system shows it: interfaces, sockets, name resolution.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace tavrin::platform {

// ---- network interfaces ----------------------------------------------------

struct InterfaceAddress {
  bool v6 = false;
  std::array<uint8_t, 16> bytes{};  // IPv4 in the first 4 bytes
  // Listed but not yet usable: duplicate address detection is running, or
  // it failed (the address then never becomes the interface's).
  bool tentative = false;
};
struct NetworkInterface {
  std::string name;
  bool up = false;
  bool loopback = false;
  std::vector<InterfaceAddress> addresses;  // in the order the OS reports them
};
// Interfaces in the OS's order (by interface index); nullopt when the list
// cannot be obtained.
std::optional<std::vector<NetworkInterface>> listInterfaces();

// ---- address changes -------------------------------------------------------

// The system's notices of changes that can move the interfaces' IPv6
// addresses: addresses added, removed or changed (duplicate address detection
// passed, say) and links going up or down. No thread or timer of its own, and
// nothing runs while nothing changes (Linux: a route netlink socket in the
// waiting thread's poll; Windows: the IP helper's change notifications).
class AddressWatch {
 public:
  virtual ~AddressWatch() = default;  // ends the watch; no callback runs after it returns
};
// `onChange` runs after each batch of notices, on the thread that takes them:
// it must not block. `onLost` runs at most once, when the notices can no
// longer be read; nothing runs after it. Fails when the notices cannot be
// had at all.
Result<std::unique_ptr<AddressWatch>> watchAddressChanges(std::function<void()> onChange,
                                                          std::function<void(const Error&)> onLost);

// ---- sockets -----------------------------------------------------------------

// A socket as the system names it (a descriptor on POSIX, a SOCKET on Windows).
using SocketHandle = std::uintptr_t;
// Every byte the system has taken in on the TCP connection `s` since it was
// opened: protocol framing, padding and TLS records included, read by the
// program or not yet. nullopt where the system keeps no such count.
std::optional<uint64_t> socketBytesReceived(SocketHandle s);
// Ends the connection in both directions and leaves the socket open for its
// owner to close: a read or write on it, in any thread, returns at once.
void shutdownSocket(SocketHandle s);
// Closes the socket; `reset` ends its connection at once with a reset
// instead of the orderly close, which a peer that no longer gets its data
// read could hold open.
void closeSocket(SocketHandle s, bool reset);

// ---- name resolution -------------------------------------------------------

// The addresses of `host` for a TCP connection, as numeric texts
// ("192.0.2.7", "2001:db8::7", a scoped one with "%zone"), in the system
// resolver's order and without repeats. A numeric host comes back as itself.
// Blocks for as long as the system's resolver takes, which a dead name
// server stretches to minutes: a caller that must stay responsive runs it on
// a thread of its own. Error: "lookup HOST: <resolver's text>" with
// NetKind::dns.
Result<std::vector<std::string>> resolveHost(const std::string& host);

}  // namespace tavrin::platform
