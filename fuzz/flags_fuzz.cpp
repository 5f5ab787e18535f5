// The flag parser: a FlagSet with two boolean and two text flags.
//
// The first byte chooses the check.
//  even: the rest, split at NUL bytes, is the argument list. The outcome
//        (values, error, help) is the one the flag rules give, worked out
//        here on their own; on success nothing is written to the error
//        output, on an error the message and the usage text are, and help
//        writes the usage text alone and returns the help error itself.
//  odd:  values chosen from the bytes are written as arguments in the
//        spellings the rules allow (one or two dashes, "=" or the next
//        argument, any truth spelling), followed by non-flag arguments;
//        parsing gives those values back.
#include <fuzzer/FuzzedDataProvider.h>

#include <optional>
#include <string>
#include <vector>

#include "core/flags.h"
#include "fuzz_common.h"

using namespace tavrin;

namespace {

struct Values {
  bool v = false;
  bool verbose = true;
  std::string config = "/etc/tavrin/x.conf";
  std::string url;
  bool operator==(const Values&) const = default;
};

struct Parsed {
  Values values;
  bool ok = false;
  bool help = false;
  std::string message;
  std::string errOut;
  std::string usage;
};

Parsed runFlagSet(const std::vector<std::string>& args) {
  Parsed p;
  FlagSet fs("tavrin-agent");
  fs.boolFlag("v", &p.values.v, false, "short boolean");
  fs.boolFlag("verbose", &p.values.verbose, true, "long boolean\nsecond help line");
  fs.textFlag("config", &p.values.config, "/etc/tavrin/x.conf", "a text with a default");
  fs.textFlag("url", &p.values.url, "", "a text without one");
  auto r = fs.parse(args, p.errOut);
  p.ok = r.has_value();
  if (!p.ok) {
    p.help = r.error().is(FlagSet::errHelp());
    p.message = r.error().message();
  }
  p.usage = fs.usage();
  return p;
}

std::optional<bool> truth(std::string_view s) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) return false;
  }
  return std::nullopt;
}

// The rules: flags come first; "-" and any argument not starting with "-"
// end them and stay; "--" ends them and is consumed; a flag is "-name",
// "--name", "-name=value" or "--name=value"; a text flag without "=" takes
// the next argument whatever it is; a boolean without "=" is true.
// Returns: 0 success, 1 error, 2 help.
int model(const std::vector<std::string>& args, Values& v) {
  for (size_t i = 0; i < args.size();) {
    std::string_view s = args[i];
    if (s.size() < 2 || s[0] != '-') return 0;
    if (s == "--") return 0;
    s.remove_prefix(s[1] == '-' ? 2 : 1);
    if (s.empty() || s[0] == '-' || s[0] == '=') return 1;
    ++i;
    std::optional<std::string_view> value;
    if (const size_t eq = s.find('='); eq != std::string_view::npos) {
      value = s.substr(eq + 1);
      s = s.substr(0, eq);
    }
    if (s == "v" || s == "verbose") {
      bool b = true;
      if (value) {
        auto t = truth(*value);
        if (!t) return 1;
        b = *t;
      }
      (s == "v" ? v.v : v.verbose) = b;
    } else if (s == "config" || s == "url") {
      std::string text;
      if (value) {
        text = std::string(*value);
      } else {
        if (i >= args.size()) return 1;
        text = args[i++];
      }
      (s == "config" ? v.config : v.url) = text;
    } else {
      return s == "help" || s == "h" ? 2 : 1;
    }
  }
  return 0;
}

void checkArgs(const std::vector<std::string>& args) {
  const Parsed p = runFlagSet(args);
  Values want;
  const int outcome = model(args, want);
  const std::string first = args.empty() ? "" : args[0];
  FUZZ_CHECK(p.ok == (outcome == 0) && p.help == (outcome == 2), "first argument", first, "message", p.message);
  if (outcome == 0) {
    FUZZ_CHECK(p.values == want, "first argument", first);
    FUZZ_CHECK(p.errOut.empty(), "errOut", p.errOut);
  } else if (outcome == 2) {
    FUZZ_CHECK(p.errOut == p.usage, "errOut", p.errOut);
  } else {
    FUZZ_CHECK(!p.message.empty() && p.errOut == p.message + "\n" + p.usage, "errOut", p.errOut);
  }
}

std::string dashes(FuzzedDataProvider& fdp) { return fdp.ConsumeBool() ? "-" : "--"; }

void checkWritten(FuzzedDataProvider& fdp) {
  Values want;
  std::vector<std::string> args;
  const int count = fdp.ConsumeIntegralInRange(0, 8);
  for (int n = 0; n < count; ++n) {
    const int which = fdp.ConsumeIntegralInRange(0, 3);
    if (which < 2) {
      const bool b = fdp.ConsumeBool();
      const std::string name = which == 0 ? "v" : "verbose";
      (which == 0 ? want.v : want.verbose) = b;
      if (b && fdp.ConsumeBool()) {
        args.push_back(dashes(fdp) + name);
      } else {
        static constexpr const char* yes[] = {"1", "t", "T", "TRUE", "true", "True"};
        static constexpr const char* no[] = {"0", "f", "F", "FALSE", "false", "False"};
        const size_t k = fdp.ConsumeIntegralInRange<size_t>(0, 5);
        args.push_back(dashes(fdp) + name + "=" + (b ? yes[k] : no[k]));
      }
    } else {
      const std::string name = which == 2 ? "config" : "url";
      const std::string text = fdp.ConsumeRandomLengthString(64);
      (which == 2 ? want.config : want.url) = text;
      if (fdp.ConsumeBool()) {
        args.push_back(dashes(fdp) + name + "=" + text);
      } else {
        args.push_back(dashes(fdp) + name);
        args.push_back(text);
      }
    }
  }
  // What follows the flags is left alone.
  if (fdp.ConsumeBool()) args.push_back("--");
  args.push_back(fdp.ConsumeBool() ? "-" : "positional");
  args.push_back("-v=not-a-truth-value");
  const Parsed p = runFlagSet(args);
  FUZZ_CHECK(p.ok, "message", p.message);
  FUZZ_CHECK(p.values == want, "config", p.values.config, "url", p.values.url);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  if (data[0] % 2 == 1) {
    FuzzedDataProvider fdp(data + 1, size - 1);
    checkWritten(fdp);
    return 0;
  }
  std::vector<std::string> args;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  while (!rest.empty() && args.size() < 32) {
    const size_t nul = rest.find('\0');
    args.emplace_back(rest.substr(0, nul));
    rest = nul == std::string_view::npos ? std::string_view{} : rest.substr(nul + 1);
  }
  checkArgs(args);
  return 0;
}
