// Command-line flags: one or two dashes, "=" or next-argument values,
// boolean truth values, "--" and the first non-flag argument end parsing.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tavrin {

class FlagSet {
 public:
  explicit FlagSet(std::string programName) : program_(std::move(programName)) {}

  // Defines a flag; `target` receives the default now and the parsed value later.
  void boolFlag(std::string name, bool* target, bool def, std::string help);
  void textFlag(std::string name, std::string* target, std::string def, std::string help);

  // Parses; on error writes the message (except for help) and the usage text
  // to `errOut`, and returns the message as the error.
  Result<void> parse(const std::vector<std::string>& args, std::string& errOut);

  // "Usage of <program>:" and every flag with its help and default.
  std::string usage() const;

  // The distinguished "flag: help requested" error.
  static const Error& errHelp();

 private:
  struct flag {
    std::string name;
    bool isBool;
    bool* b;
    std::string* s;
    std::string defText;
    std::string help;
  };
  const flag* find(std::string_view name) const;
  std::string program_;
  std::vector<flag> flags_;
};

}  // namespace tavrin
