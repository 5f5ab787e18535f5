// What the POSIX and Windows implementations write alike, written once:
// paths by each system's rules, the making of a folder chain, the search
// for a program along PATH and the registry of started children. Internal
// to the platform layer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/error.h"

namespace tavrin::platform::portable {

// How a system writes its paths.
struct PathRules {
  char separator;                             // the one written
  bool (*isSeparator)(char);                  // the ones read
  size_t (*volumeLength)(std::string_view);   // "C:", "\\host\share"; 0 where there are none
};

// Lexical clean-up: volume kept (its separators written as `separator`),
// repeated separators, "." and resolvable ".." elements removed; "" becomes ".".
std::string cleanPath(std::string_view path, const PathRules& rules);
// The path without its last element, cleaned; "." when it has no directory part.
std::string dirName(const std::string& path, const PathRules& rules);
// `dir` joined with `name` and cleaned (dir "" gives name).
std::string joinPath(const std::string& dir, const std::string& name, const PathRules& rules);

// How one folder is looked at and made, for makeDirChain.
struct DirSteps {
  // nullopt when nothing is there, else whether it is a directory.
  std::function<std::optional<bool>(const std::string& dir)> isDirectory;
  // The error for a name that is taken by something other than a directory.
  std::function<Error(const std::string& dir)> notADirectory;
  // Makes the one folder; a directory someone else made meanwhile is success.
  std::function<Result<void>(const std::string& dir)> makeOne;
};
// Makes `dir` and every missing parent, the parent first; trailing
// separators do not count as an element and the volume is never made.
Result<void> makeDirChain(const std::string& dir, const PathRules& rules, const DirSteps& steps);

// The error texts of a program search: "exec: "PROG": cannot run executable
// found relative to current directory" and "exec: "PROG": executable file
// not found in VAR", with the system's not-found code.
Error relativeProgramError(const std::string& program, int notFoundCode);
Error programNotFoundError(const std::string& program, std::string_view pathVariable, int notFoundCode);

// Looks `program` up along `pathList`, split at `listSeparator`: `findIn`
// gives its path in one element of the list, or nothing. A program found
// through an element that `isAbsolute` refuses depends on the working
// directory, where anyone who can write there could plant it: it is refused
// rather than run.
template <class Str, class FindIn, class IsAbsolute>
Result<Str> searchPath(const std::string& program, const Str& pathList, typename Str::value_type listSeparator,
                       std::string_view pathVariable, int notFoundCode, FindIn findIn, IsAbsolute isAbsolute) {
  if (!program.empty()) {
    size_t start = 0;
    for (;;) {
      const size_t end = pathList.find(listSeparator, start);
      const Str dir = pathList.substr(start, end == Str::npos ? Str::npos : end - start);
      if (std::optional<Str> found = findIn(dir)) {
        if (!isAbsolute(dir)) return fail(relativeProgramError(program, notFoundCode));
        return std::move(*found);
      }
      if (end == Str::npos) break;
      start = end + 1;
    }
  }
  return fail(programNotFoundError(program, pathVariable, notFoundCode));
}

// The children the agent has started and not yet reaped or seen to end,
// each under its key, with the serial that its handles' tokens hold.
// Everything in it changes under `mu`.
template <class Key, class Entry>
struct ProcessRegistry {
  std::mutex mu;
  std::unordered_map<Key, Entry> live;
  intptr_t nextSerial = 1;

  // The one registry; never destroyed: watchers may outlive static teardown.
  static ProcessRegistry& instance() {
    static ProcessRegistry* r = new ProcessRegistry;
    return *r;
  }
};

}  // namespace tavrin::platform::portable
