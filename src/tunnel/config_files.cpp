// Per-relay frpc configuration files: where each one lies, and the one line
// the agent changes in the TOML text the control plane sends.

#include "tunnel/config_files.h"

#include "base/text.h"

namespace tavrin {

namespace {

constexpr std::string_view proxyKey = "transport.proxyURL";

std::string_view skipBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

// One line (without its line feed) that sets transport.proxyURL: blanks, the
// key spelled exactly, blanks, "=", anything. A carriage return at the end is
// part of the line and is replaced with it.
bool isProxyLine(std::string_view line) {
  line = skipBlanks(line);
  if (!line.starts_with(proxyKey)) return false;
  line = skipBlanks(line.substr(proxyKey.size()));
  return line.starts_with('=');
}

}  // namespace

std::string relayConfigPathFor(std::string_view configPath, std::string_view relay, size_t count) {
  if (count == 1) return std::string(configPath);
  std::string_view ext;
  for (size_t i = configPath.size(); i-- > 0;) {
    char c = configPath[i];
    if (c == '/' || c == '\\') break;
    if (c == '.') {
      ext = configPath.substr(i);
      break;
    }
  }
  std::string_view base = configPath.substr(0, configPath.size() - ext.size());
  std::string out(base);
  out += '.';
  out += relay;
  out += ext.empty() ? std::string_view(".toml") : ext;
  return out;
}

std::string quoteTOMLString(std::string_view s) { return quoteText(s, /*asciiOnly=*/true); }

std::string withTransportProxy(std::string_view toml, const ParsedURL& proxy) {
  const std::string newLine = "transport.proxyURL = " + quoteTOMLString(proxy.toString());
  std::string out;
  out.reserve(toml.size() + newLine.size() + 1);
  bool replaced = false;
  size_t pos = 0;
  for (;;) {
    size_t lf = toml.find('\n', pos);
    std::string_view line = toml.substr(pos, lf == std::string_view::npos ? std::string_view::npos : lf - pos);
    if (isProxyLine(line)) {
      out += newLine;
      replaced = true;
    } else {
      out += line;
    }
    if (lf == std::string_view::npos) break;
    out += '\n';
    pos = lf + 1;
  }
  if (replaced) return out;
  // No line sets it: the setting goes first, ahead of any table header, so
  // that it lands in the root table.
  out = newLine;
  out += '\n';
  out += toml;
  return out;
}

}  // namespace tavrin
