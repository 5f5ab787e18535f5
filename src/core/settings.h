// The settings loader.
#pragma once

#include <cstdio>
#include <functional>
#include <string_view>
#include <string>
#include <vector>

#include "base/error.h"
#include "core/agent.h"

namespace tavrin {

// "version printed": returned after -version printed the version.
const Error& errVersionPrinted();

// Writes the version text; returns false when the write fails.
using VersionWriter = std::function<Result<void>(std::string_view)>;

// Builds the agent record from the arguments (without the program name) and
// the environment. Parser messages and usage go to standard error.
Result<Agent> loadArgs(const std::vector<std::string>& args, const VersionWriter& versionOut);

// The variable's trimmed value, or `def` when that is empty.
std::string value(const char* name, std::string def);
// The trimmed content of the file at `path` when one is named, else the
// variable's trimmed value.
Result<std::string> readOptionalSetting(const char* name, const std::string& path);

}  // namespace tavrin
