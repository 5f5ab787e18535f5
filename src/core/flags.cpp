#include "core/flags.h"

#include <algorithm>
#include <cstdio>
#include <optional>

#include "base/text.h"

namespace tavrin {

namespace {

// Go's unicode.IsPrint for the code points outside ASCII, close enough for
// the texts that reach the usage text and the parser messages: separators
// other than the plain space, controls, format characters, private use,
// surrogates and non-characters are escaped; everything else is shown as is.
bool isPrintableRune(char32_t c) {
  if (c < 0x80) return c >= 0x20 && c != 0x7f;
  if (c <= 0xa0) return false;  // C1 controls and the no-break space
  if (c == 0xad || c == 0x061c || c == 0x180e || c == 0x1680 || c == 0x3000 || c == 0xfeff) return false;
  if ((c >= 0x0600 && c <= 0x0605) || c == 0x06dd || c == 0x070f || c == 0x08e2) return false;
  if (c >= 0x2000 && c <= 0x200f) return false;  // spaces, zero widths, marks
  if (c >= 0x2028 && c <= 0x202f) return false;  // separators, embeddings
  if (c >= 0x205f && c <= 0x206f) return false;
  if (c >= 0xd800 && c <= 0xf8ff) return false;  // surrogates, private use
  if (c >= 0xfdd0 && c <= 0xfdef) return false;
  if (c >= 0xfff9 && c <= 0xfffb) return false;
  if ((c & 0xfffe) == 0xfffe) return false;  // U+xxFFFE, U+xxFFFF
  if (c >= 0xf0000) return false;           // supplementary private use
  return true;
}

void appendHex(std::string& out, const char* prefix, unsigned long v, int digits) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%0*lx", digits, v);
  out += prefix;
  out += buf;
}

// A text in double quotes with Go's escapes (the %q verb), so that the
// parser's messages read as users of Go tools know them.
std::string goQuote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    size_t len = 1;
    bool valid = true;
    char32_t c = decodeUTF8(s, i, len, valid);
    if (!valid) {
      appendHex(out, "\\x", static_cast<unsigned char>(s[i]), 2);
      i += 1;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (isPrintableRune(c)) {
          out.append(s.substr(i, len));
        } else if (c < 0x80) {
          appendHex(out, "\\x", c, 2);
        } else if (c < 0x10000) {
          appendHex(out, "\\u", c, 4);
        } else {
          appendHex(out, "\\U", c, 8);
        }
    }
    i += len;
  }
  out += '"';
  return out;
}

// strconv.ParseBool's accepted spellings.
std::optional<bool> parseTruth(std::string_view v) {
  static constexpr std::string_view yes[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view no[] = {"0", "f", "F", "FALSE", "false", "False"};
  if (std::find(std::begin(yes), std::end(yes), v) != std::end(yes)) return true;
  if (std::find(std::begin(no), std::end(no), v) != std::end(no)) return false;
  return std::nullopt;
}

}  // namespace

const Error& flagSet::errHelp() {
  static const Error e = Error::make("flag: help requested");
  return e;
}

void flagSet::boolFlag(std::string name, bool* target, bool def, std::string help) {
  *target = def;
  flags_.push_back(flag{std::move(name), true, target, nullptr, def ? "true" : "false", std::move(help)});
}

void flagSet::textFlag(std::string name, std::string* target, std::string def, std::string help) {
  *target = def;
  flags_.push_back(flag{std::move(name), false, nullptr, target, std::move(def), std::move(help)});
}

const flagSet::flag* flagSet::find(std::string_view name) const {
  for (const auto& f : flags_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

std::string flagSet::usage() const {
  std::vector<const flag*> sorted;
  for (const auto& f : flags_) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(), [](const flag* a, const flag* b) { return a->name < b->name; });

  std::string out = "Usage of " + program_ + ":\n";
  for (const flag* f : sorted) {
    std::string line = "  -" + f->name;
    if (!f->isBool) line += " string";
    // A one-letter boolean keeps its help on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    for (char ch : f->help) {
      if (ch == '\n') {
        line += "\n    \t";
      } else {
        line += ch;
      }
    }
    if (f->isBool) {
      if (f->defText != "false") line += " (default " + f->defText + ")";
    } else if (!f->defText.empty()) {
      line += " (default " + goQuote(f->defText) + ")";
    }
    out += line;
    out += '\n';
  }
  return out;
}

Result<void> flagSet::parse(const std::vector<std::string>& args, std::string& errOut) {
  auto failWith = [&](std::string msg) -> Result<void> {
    errOut += msg;
    errOut += '\n';
    errOut += usage();
    return fail(std::move(msg));
  };

  for (size_t i = 0; i < args.size();) {
    const std::string& s = args[i];
    if (s.size() < 2 || s[0] != '-') break;  // the first non-flag ends the flags
    size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) break;  // "--" ends the flags and is consumed
    }
    std::string_view name = std::string_view(s).substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return failWith("bad flag syntax: " + s);
    }
    ++i;

    bool hasValue = false;
    std::string_view val;
    if (size_t eq = name.find('=', 1); eq != std::string_view::npos) {
      val = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }

    const flag* f = find(name);
    if (!f) {
      if (name == "help" || name == "h") {
        errOut += usage();
        return fail(errHelp());
      }
      return failWith("flag provided but not defined: -" + std::string(name));
    }

    if (f->isBool) {
      if (!hasValue) {
        *f->b = true;
        continue;
      }
      auto truth = parseTruth(val);
      if (!truth) {
        return failWith("invalid boolean value " + goQuote(val) + " for -" + std::string(name) + ": parse error");
      }
      *f->b = *truth;
      continue;
    }

    // A text flag takes the next argument, whatever it looks like.
    if (!hasValue) {
      if (i >= args.size()) return failWith("flag needs an argument: -" + std::string(name));
      val = args[i];
      ++i;
    }
    *f->s = std::string(val);
  }
  return {};
}

}  // namespace tavrin
