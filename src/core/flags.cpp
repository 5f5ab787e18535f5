#include "core/flags.h"

#include <algorithm>
#include <cstdio>
#include <optional>

#include "base/text.h"

namespace tavrin {

namespace {

// The spellings a boolean flag accepts after "=".
std::optional<bool> parseTruth(std::string_view v) {
  static constexpr std::string_view yes[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view no[] = {"0", "f", "F", "FALSE", "false", "False"};
  if (std::find(std::begin(yes), std::end(yes), v) != std::end(yes)) return true;
  if (std::find(std::begin(no), std::end(no), v) != std::end(no)) return false;
  return std::nullopt;
}

}  // namespace

const Error& FlagSet::errHelp() {
  static const Error e = Error::make("flag: help requested");
  return e;
}

void FlagSet::boolFlag(std::string name, bool* target, bool def, std::string help) {
  *target = def;
  flags_.push_back(flag{std::move(name), true, target, nullptr, def ? "true" : "false", std::move(help)});
}

void FlagSet::textFlag(std::string name, std::string* target, std::string def, std::string help) {
  *target = def;
  flags_.push_back(flag{std::move(name), false, nullptr, target, std::move(def), std::move(help)});
}

const FlagSet::flag* FlagSet::find(std::string_view name) const {
  for (const auto& f : flags_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

std::string FlagSet::usage() const {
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
      line += " (default " + quoteText(f->defText) + ")";
    }
    out += line;
    out += '\n';
  }
  return out;
}

Result<void> FlagSet::parse(const std::vector<std::string>& args, std::string& errOut) {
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
        return failWith("invalid boolean value " + quoteText(val) + " for -" + std::string(name) + ": parse error");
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
