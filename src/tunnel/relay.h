// One relay the control plane assigns to the device.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tavrin {

// The most relays one device is given: a longer list is refused whole.
inline constexpr size_t kMaxRelays = 8;

struct RelayConfiguration {
  std::string relayNode;   // relay_node: the relay's name, unique in a list
  std::string serverAddr;  // server_addr: host:port, used for the proxy bypass choice
  std::string frpcToml;    // frpc_toml: the tunnel client's configuration
  bool operator==(const RelayConfiguration&) const = default;
};

// A relay name as the control plane may send it: "^[a-zA-Z0-9_-]{1,48}$"
// over the whole text. Such a name can never leave a directory.
bool matchesRelayNodePattern(std::string_view s);

}  // namespace tavrin
