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

namespace {

// configPath split as a group's files are made from it: the base before the
// extension, and the extension (".toml" when there is none).
struct GroupPathParts {
  std::string_view base;
  std::string_view ext;
};

GroupPathParts groupPathParts(std::string_view configPath) {
  std::string_view ext;
  for (size_t i = configPath.size(); i-- > 0;) {
    char c = configPath[i];
    if (c == '/' || c == '\\') break;
    if (c == '.') {
      ext = configPath.substr(i);
      break;
    }
  }
  return {configPath.substr(0, configPath.size() - ext.size()), ext.empty() ? std::string_view(".toml") : ext};
}

}  // namespace

std::string relayConfigPathFor(std::string_view configPath, std::string_view relay, size_t count) {
  if (count == 1) return std::string(configPath);
  const GroupPathParts parts = groupPathParts(configPath);
  std::string out(parts.base);
  out += '.';
  out += relay;
  out += parts.ext;
  return out;
}

bool matchesRelayNodePattern(std::string_view s) {
  if (s.empty() || s.size() > 48) return false;
  for (char c : s) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

bool isRelayFileName(std::string_view configPath, std::string_view name) {
  size_t cut = configPath.size();
  while (cut > 0 && configPath[cut - 1] != '/' && configPath[cut - 1] != '\\') --cut;
  const std::string_view single = configPath.substr(cut);
  if (name.empty()) return false;
  if (name == single) return true;
  // "<base>.<relay><ext>", as a group's files are named.
  const GroupPathParts parts = groupPathParts(single);
  const size_t head = parts.base.size() + 1;
  if (name.size() <= head + parts.ext.size() || !name.starts_with(parts.base) || name[parts.base.size()] != '.' ||
      !name.ends_with(parts.ext)) {
    return false;
  }
  return matchesRelayNodePattern(name.substr(head, name.size() - head - parts.ext.size()));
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
