// Per-relay frpc configuration files: their paths and the proxy line.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "http/proxy.h"
#include "tunnel/relay.h"

namespace tavrin {

// The file of one relay in a group of `count` relays, made from configPath.
std::string relayConfigPathFor(std::string_view configPath, std::string_view relay, size_t count);

// True when `name`, a file name in configPath's directory, is one that
// relayConfigPathFor gives for some group: configPath's own name, or
// "<stem>.<relay><ext>" beside it for a name that passes the relay-name rule.
bool isRelayFileName(std::string_view configPath, std::string_view name);

// Replaces every "transport.proxyURL = ..." line with the agent's proxy;
// without one, sets the key proxyURL of a [transport] table (replaced, or
// added as the table's first key); otherwise puts the line in front.
std::string withTransportProxy(std::string_view toml, const ParsedURL& proxy);
// The same, or nothing when the result would be longer than `limit` bytes
// (found out before it is made: a text of many such lines and a long proxy
// URL would otherwise cost many times the answer's size).
std::optional<std::string> withTransportProxy(std::string_view toml, const ParsedURL& proxy, size_t limit);

// The quoted form used in the proxy line (ASCII-only escapes).
std::string quoteTOMLString(std::string_view s);

}  // namespace tavrin
