// Per-relay frpc configuration files: where each one lies, and the one line
// the agent changes in the TOML text the control plane sends.

#include "tunnel/config_files.h"

#include <optional>

#include "base/text.h"

namespace tavrin {

namespace {

constexpr std::string_view proxyKey = "transport.proxyURL";
// The same key inside a [transport] table.
constexpr std::string_view tableKey = "proxyURL";

std::string_view skipBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

// One line (without its line feed) that sets `key`: blanks, the key spelled
// exactly, blanks, "=", anything. A carriage return at the end is part of
// the line and is replaced with it.
bool setsKey(std::string_view line, std::string_view key) {
  line = skipBlanks(line);
  if (!line.starts_with(key)) return false;
  line = skipBlanks(line.substr(key.size()));
  return line.starts_with('=');
}

// Any table header: "[name]" or "[[name]]", after blanks.
bool isTableHeader(std::string_view line) { return skipBlanks(line).starts_with('['); }

// The header of the table "transport": "[transport]", blanks allowed inside
// and after, then at most a comment.
bool isTransportHeader(std::string_view line) {
  line = skipBlanks(line);
  if (!line.starts_with('[') || line.starts_with("[[")) return false;
  line = skipBlanks(line.substr(1));
  if (!line.starts_with("transport")) return false;
  line = skipBlanks(line.substr(std::string_view("transport").size()));
  if (!line.starts_with(']')) return false;
  line = skipBlanks(line.substr(1));
  if (line.ends_with('\r')) line.remove_suffix(1);
  line = skipBlanks(line);
  return line.empty() || line.starts_with('#');
}

// One line of the text: [from, to) without its line feed; `next` is where
// the following line starts (npos after the last one).
struct Line {
  size_t from, to, next;
  std::string_view text;
};

template <class F>
void forEachLine(std::string_view toml, F f) {
  size_t pos = 0;
  for (;;) {
    const size_t lf = toml.find('\n', pos);
    const size_t to = lf == std::string_view::npos ? toml.size() : lf;
    if (!f(Line{pos, to, lf == std::string_view::npos ? std::string_view::npos : lf + 1, toml.substr(pos, to - pos)})) {
      return;
    }
    if (lf == std::string_view::npos) return;
    pos = lf + 1;
  }
}

// What the proxy does to a text: in [from, to), every line that sets `key`
// becomes `replacement`; or, with no key, `insertion` goes in at `insertAt`.
// Only the plan is held, never a list of lines: a text of nothing but such
// lines costs no more than its result.
struct ProxyEdit {
  std::string_view key;
  std::string replacement;
  size_t from = 0, to = 0;
  size_t insertAt = 0;
  std::string insertion;
  size_t size = 0;  // of the result
};

// Lines in [from, to) that set `key`, and the size of the text with each of
// them replaced by `replacement`; 0 lines when there is none.
size_t planReplacement(std::string_view toml, ProxyEdit& edit) {
  size_t count = 0;
  edit.size = toml.size();
  forEachLine(toml.substr(0, edit.to), [&](const Line& l) {
    if (l.from >= edit.from && setsKey(l.text, edit.key)) {
      ++count;
      edit.size += edit.replacement.size() - (l.to - l.from);
    }
    return true;
  });
  return count;
}

// The edit, in order of the rules: lines that set transport.proxyURL are
// replaced; else a [transport] table gets the key proxyURL (its line
// replaced, or added as the table's first key), since a dotted key in front
// would define that table a second time; else the line goes in front, ahead
// of any table header, so that it lands in the root table.
ProxyEdit proxyEdit(std::string_view toml, const std::string& quoted) {
  ProxyEdit edit;
  edit.key = proxyKey;
  edit.replacement = std::string(proxyKey) + " = " + quoted;
  edit.to = toml.size();
  if (planReplacement(toml, edit) > 0) return edit;
  std::optional<Line> header;
  size_t end = toml.size();
  forEachLine(toml, [&](const Line& l) {
    if (!header) {
      if (isTransportHeader(l.text)) header = l;
      return true;
    }
    if (!isTableHeader(l.text)) return true;
    end = l.from;
    return false;
  });
  if (!header) {
    edit.replacement.clear();
    edit.insertion = std::string(proxyKey) + " = " + quoted + "\n";
    edit.size = toml.size() + edit.insertion.size();
    return edit;
  }
  const std::string keyLine = std::string(tableKey) + " = " + quoted;
  edit.key = tableKey;
  edit.replacement = keyLine;
  edit.from = header->next == std::string_view::npos ? toml.size() : header->next;
  edit.to = end;
  if (planReplacement(toml, edit) > 0) return edit;
  edit.replacement.clear();
  edit.insertAt = edit.from;
  edit.insertion = header->next == std::string_view::npos ? "\n" + keyLine : keyLine + "\n";
  edit.size = toml.size() + edit.insertion.size();
  return edit;
}

std::string applyEdit(std::string_view toml, const ProxyEdit& edit) {
  std::string out;
  out.reserve(edit.size);
  if (edit.replacement.empty()) {
    out.append(toml.substr(0, edit.insertAt));
    out += edit.insertion;
    out.append(toml.substr(edit.insertAt));
    return out;
  }
  size_t copied = 0;
  forEachLine(toml.substr(0, edit.to), [&](const Line& l) {
    if (l.from >= edit.from && setsKey(l.text, edit.key)) {
      out.append(toml.substr(copied, l.from - copied));
      out += edit.replacement;
      copied = l.to;
    }
    return true;
  });
  out.append(toml.substr(copied));
  return out;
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
  return applyEdit(toml, proxyEdit(toml, quoteTOMLString(proxy.toString())));
}

std::optional<std::string> withTransportProxy(std::string_view toml, const ParsedURL& proxy, size_t limit) {
  const ProxyEdit edit = proxyEdit(toml, quoteTOMLString(proxy.toString()));
  if (edit.size > limit) return std::nullopt;
  return applyEdit(toml, edit);
}

}  // namespace tavrin
