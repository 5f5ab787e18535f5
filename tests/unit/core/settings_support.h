// Shared pieces of the settings tests: an environment of the test's own,
// and the settings loaded as the entry point loads them.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "core/instance.h"
#include "core/settings.h"
#include "platform/platform.h"

namespace tavrin::testing_support {

// The variables the loader sees; nothing else of the process's environment.
class TestEnvironment {
 public:
  TestEnvironment() = default;
  TestEnvironment(std::initializer_list<std::pair<const std::string, std::string>> values) : values_(values) {}

  void set(const std::string& name, std::string value) { values_[name] = std::move(value); }
  EnvironmentLookup lookup() const {
    return [this](const char* name) -> const char* {
      auto it = values_.find(name);
      return it == values_.end() ? nullptr : it->second.c_str();
    };
  }

 private:
  std::map<std::string, std::string> values_;
};

inline Result<Settings> loadSettings(const TestEnvironment& env, const std::vector<std::string>& args = {}) {
  return loadArgs(args, env.lookup(), [](std::string_view) -> Result<void> { return {}; });
}

// The settings with run mode's claim, as the entry point makes them.
struct ClaimedSettings {
  Settings settings;
  platform::FileHandle instance;  // not open in submission mode
};

inline Result<ClaimedSettings> loadAndClaim(const TestEnvironment& env, const std::vector<std::string>& args = {}) {
  platform::FileHandle instance;
  auto loaded = loadArgs(
      args, env.lookup(), [](std::string_view) -> Result<void> { return {}; }, claimInto(instance));
  if (!loaded) return fail(loaded.error());
  return ClaimedSettings{std::move(*loaded), std::move(instance)};
}

}  // namespace tavrin::testing_support
