// The parts of the platform layer that every system shares, built on the
// system-specific calls.
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <utility>

#include "base/text.h"
#include "base/uuid.h"
#include "platform/platform.h"
#include "platform/portable.h"
#include "platform/process_access.h"

namespace tavrin::platform {

namespace {

uint64_t splitmix64(uint64_t z) {
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

uint64_t seed() {
  uint64_t s = 0;
  if (auto bytes = secureRandomBytes(sizeof s)) {
    std::memcpy(&s, bytes->data(), sizeof s);
  } else {
    // Names only need to differ between processes: the time and where this
    // process's stack lies suffice.
    int local = 0;
    s = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
        static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&local));
  }
  return s;
}

}  // namespace

namespace portable {

std::string cleanPath(std::string_view path, const PathRules& rules) {
  const auto isSep = rules.isSeparator;
  const char sep = rules.separator;
  const size_t volLen = rules.volumeLength(path);
  std::string vol(path.substr(0, volLen));
  for (char& c : vol) {
    if (isSep(c)) c = sep;
  }
  std::string_view rest = path.substr(volLen);
  if (rest.empty()) {
    // "\\host\share" stays as it is; "C:" is the drive's current directory.
    if (volLen > 2) return vol;
    return vol + ".";
  }
  const bool rooted = isSep(rest[0]);
  const size_t n = rest.size();
  std::string out;
  size_t r = 0, dotdot = 0;
  if (rooted) {
    out.push_back(sep);
    r = dotdot = 1;
  }
  while (r < n) {
    if (isSep(rest[r])) {
      ++r;
    } else if (rest[r] == '.' && (r + 1 == n || isSep(rest[r + 1]))) {
      ++r;
    } else if (rest[r] == '.' && r + 1 < n && rest[r + 1] == '.' && (r + 2 == n || isSep(rest[r + 2]))) {
      r += 2;
      if (out.size() > dotdot) {
        // Drop the last element.
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != sep) --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out.push_back(sep);
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back(sep);
      for (; r < n && !isSep(rest[r]); ++r) out.push_back(rest[r]);
    }
  }
  if (out.empty()) out = ".";
  return vol + out;
}

std::string dirName(const std::string& path, const PathRules& rules) {
  const size_t vol = rules.volumeLength(path);
  size_t i = path.size();
  while (i > vol && !rules.isSeparator(path[i - 1])) --i;
  const std::string dir = cleanPath(std::string_view(path).substr(vol, i - vol), rules);
  if (dir == "." && vol > 2) return cleanPath(std::string_view(path).substr(0, vol), rules);
  return cleanPath(path.substr(0, vol) + dir, rules);
}

std::string joinPath(const std::string& dir, const std::string& name, const PathRules& rules) {
  if (dir.empty()) return name.empty() ? std::string() : cleanPath(name, rules);
  if (name.empty()) return cleanPath(dir, rules);
  // "/" + "x" must not become "//x", a network share on Windows.
  return cleanPath(rules.isSeparator(dir.back()) ? dir + name : dir + rules.separator + name, rules);
}

Result<void> makeDirChain(const std::string& dir, const PathRules& rules, const DirSteps& steps) {
  if (const std::optional<bool> isDir = steps.isDirectory(dir)) {
    if (*isDir) return {};
    return fail(steps.notADirectory(dir));
  }
  const size_t vol = rules.volumeLength(dir);
  size_t end = dir.size();
  while (end > vol + 1 && rules.isSeparator(dir[end - 1])) --end;
  size_t sep = end;
  while (sep > vol && !rules.isSeparator(dir[sep - 1])) --sep;
  if (sep > vol + 1) {
    if (auto r = makeDirChain(dir.substr(0, sep - 1), rules, steps); !r) return r;
  }
  return steps.makeOne(dir);
}

Error relativeProgramError(const std::string& program, int notFoundCode) {
  return Error::os("exec: \"" + program + "\": cannot run executable found relative to current directory",
                   notFoundCode, OsErrorKind::notFound);
}

Error programNotFoundError(const std::string& program, std::string_view pathVariable, int notFoundCode) {
  return Error::os("exec: \"" + program + "\": executable file not found in " + std::string(pathVariable),
                   notFoundCode, OsErrorKind::notFound);
}

}  // namespace portable

uint32_t fastRandomU32() {
  // A Weyl sequence through a mixer, one per thread (each seeded on its own):
  // no lock, and no 64-bit atomic, which 32-bit MIPS only has through
  // libatomic.
  thread_local uint64_t state = seed();
  state += 0x9e3779b97f4a7c15ULL;
  return static_cast<uint32_t>(splitmix64(state) >> 32);
}

Result<std::string> newUUIDv4() {
  auto raw = secureRandomBytes(16);
  if (!raw) return fail(raw.error());
  return formatUUIDv4(*raw);
}

Result<std::string> readFile(const std::string& path, size_t limit) {
  auto data = readFileStaged(path, limit);
  if (!data) return fail(std::move(data.error().error));
  return std::move(*data);
}

Result<std::string> readSmallFile(const std::string& path, size_t limit) {
  // One byte past the limit tells a file that is too large from one that
  // just fits.
  auto data = readFile(path, limit + 1);
  if (!data) return data;
  if (data->size() > limit) {
    return fail(Error::make("read " + path + ": file is larger than " + std::to_string(limit) + " bytes"));
  }
  return data;
}

std::string platformName() {
  if (pathExists("/etc/openwrt_release")) return "openwrt";
  return std::string(osName());
}

std::string unicodeLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t len;
    bool valid;
    const char32_t c = decodeUTF8(s, i, len, valid);
    if (valid) {
      appendUTF8(out, lowerRune(c));
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  return out;
}

ProcessStart& ProcessStart::operator=(ProcessStart&& o) noexcept {
  if (this != &o) {
    std::swap(id_, o.id_);
    std::swap(token_, o.token_);
    std::swap(path_, o.path_);
  }
  return *this;
}

ProcessStart::~ProcessStart() {
  if (!pending()) return;
  // Nobody wants this child any more: whatever its start came to, it must
  // not be left running or unreaped.
  if (auto started = finishStart(*this)) {
    killProcess(*started);
    (void)waitProcess(*started);
  }
}

Result<ProcessHandle> startProcess(const std::string& program, const std::vector<std::string>& args,
                                   const std::vector<std::string>& dropEnv) {
  auto begun = beginProcess(program, args, dropEnv);
  if (!begun) return fail(begun.error());
  return finishStart(*begun);
}

Result<void> watchOnOwnThread(const ProcessHandle& p, std::function<void(Result<void>)> onEnd) {
  auto started = Thread::startDetached("the watching thread", [p, onEnd = std::move(onEnd)]() mutable {
    ProcessHandle h = p;
    onEnd(waitProcess(h));
  });
  if (!started) return fail(Error::wrap("watch: ", started.error()));
  return {};
}

Result<void> Thread::startDetached(std::string_view what, std::function<void()> body) {
  auto t = start(what, std::move(body));
  if (!t) return fail(t.error());
  t->detach();
  return {};
}

Thread::Thread(Thread&& other) noexcept : impl_(std::exchange(other.impl_, nullptr)) {}

Thread& Thread::operator=(Thread&& other) noexcept {
  if (this != &other) {
    if (joinable()) join();
    impl_ = std::exchange(other.impl_, nullptr);
  }
  return *this;
}

Thread::~Thread() {
  if (joinable()) join();
}

}  // namespace tavrin::platform
