// The public address report.
#pragma once

#include <string>
#include <vector>

#include "platform/platform.h"

namespace tavrin {

// The first global IPv6 address of an up, non-loopback interface, in
// interface then address order, as RFC 5952 text; empty when none. A
// tentative address (duplicate address detection running or failed) is not
// the interface's yet and is skipped.
std::string globalIPv6();
// The choice itself, over a given interface list.
std::string chooseGlobalIPv6(const std::vector<platform::NetworkInterface>& interfaces);

}  // namespace tavrin
