// One relay the control plane assigns to the device.
#pragma once

#include <string>

namespace tavrin {

struct RelayConfiguration {
  std::string relayNode;   // relay_node: the relay's name, unique in a list
  std::string serverAddr;  // server_addr: host:port, used for the proxy bypass choice
  std::string frpcToml;    // frpc_toml: the tunnel client's configuration
  bool operator==(const RelayConfiguration&) const = default;
};

}  // namespace tavrin
