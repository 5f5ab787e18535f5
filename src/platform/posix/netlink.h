// The kernel's address dump over netlink (RTM_GETADDR), read as
// listInterfaces takes it.
#pragma once

#include <cstddef>
#include <optional>
#include <utility>

#include "platform/net.h"

namespace tavrin::platform::posix {

// One message of the dump (`len` bytes from `msg`, its header first): the
// interface index and the address of an RTM_NEWADDR message, as getifaddrs
// takes it (IFA_LOCAL where the message has one, the own end of a
// point-to-point link, else IFA_ADDRESS). Every length is checked before it
// is read: an attribute that does not fit ends the message, and a message
// without a whole IPv4 or IPv6 address gives nothing. An IPv6 address that
// duplicate address detection has not passed (running, or failed) is marked
// tentative.
std::optional<std::pair<unsigned, InterfaceAddress>> dumpedAddress(const char* msg, size_t len);

}  // namespace tavrin::platform::posix
