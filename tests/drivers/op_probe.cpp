// Runs one control-plane operation of the agent for the integration tests.
//
//   op_probe activate|report|fetch|fetch-count|status|globalipv6 [agent flags...]
//
// The agent is built from the real settings loader's result from the remaining
// arguments and the environment. One JSON line goes to standard output:
//   {"ok":true|false,"error":"...","device_id":"...",...}
// activate adds retry_after, http_status, code and action; fetch adds relays;
// fetch-count adds only relay_count; globalipv6 adds ipv6; every line ends
// with peak_rss_kib. The agent's own log lines go to standard error.
// The exit status is 0 whenever that line was printed.
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "base/cancel.h"
#include "base/json_writer.h"
#include "controlplane/activation.h"
#include "controlplane/fetch.h"
#include "controlplane/ip_report.h"
#include "core/agent.h"
#include "core/instance.h"
#include "core/settings.h"

using namespace tavrin;

namespace {

void member(std::string& out, std::string_view key) {
  if (out.back() != '{') out += ',';
  appendJSONString(out, key);
  out += ':';
}

void textMember(std::string& out, std::string_view key, std::string_view value) {
  member(out, key);
  appendJSONString(out, value);
}

// The process's peak resident set ("VmHWM" of /proc/self/status, Linux);
// -1 where there is no such file. Benchmarks read it from the JSON line.
long peakResidentKiB() {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return -1;
  char line[256];
  long kib = -1;
  while (std::fgets(line, sizeof line, f)) {
    if (std::sscanf(line, "VmHWM: %ld kB", &kib) == 1) break;
  }
  std::fclose(f);
  return kib;
}

int finish(std::string out) {
  if (out.back() != '{') out += ',';
  out += "\"peak_rss_kib\":" + std::to_string(peakResidentKiB());
  out += "}\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs("usage: op_probe activate|report|fetch|status|globalipv6 [agent flags...]\n", stderr);
    return 2;
  }
  const std::string op = argv[1];
  std::string out = "{";

  if (op == "globalipv6") {
    textMember(out, "ipv6", globalIPv6());
    member(out, "ok");
    out += "true";
    return finish(out);
  }

  std::vector<std::string> args(argv + 2, argv + argc);
  platform::FileHandle instance;
  auto loaded = loadArgs(
      args, [](const char* name) -> const char* { return std::getenv(name); },
      [](std::string_view text) -> Result<void> {
        std::fwrite(text.data(), 1, text.size(), stdout);
        return {};
      },
      claimInto(instance));
  if (!loaded) {
    member(out, "ok");
    out += "false";
    textMember(out, "error", loaded.error().message());
    textMember(out, "stage", "settings");
    return finish(out);
  }
  Agent a(std::move(*loaded));
  CancelContext ctx;

  std::optional<Error> err;
  std::vector<RelayConfiguration> relays;
  bool listed = false;
  if (op == "activate") {
    if (auto r = a.controlPlane.activate(ctx, a.enrolment); !r) err = r.error();
  } else if (op == "report") {
    if (auto r = a.controlPlane.reportIP(ctx); !r) err = r.error();
  } else if (op == "fetch" || op == "fetch-count") {
    if (auto r = a.controlPlane.fetch(ctx, a.relayRules, a.status); r) {
      relays = std::move(*r);
      listed = op == "fetch";
    } else {
      err = r.error();
    }
  } else if (op == "status") {
    if (auto r = a.status.writeLocalStatus(a.device.id(), std::nullopt); !r) err = r.error();
  } else {
    std::fprintf(stderr, "op_probe: unknown operation %s\n", op.c_str());
    return 2;
  }

  member(out, "ok");
  out += err ? "false" : "true";
  textMember(out, "error", err ? err->message() : "");
  textMember(out, "device_id", a.device.id());
  if (err) {
    // Whether the failure is the one distinguished relay error itself.
    member(out, "invalid_relay_configuration");
    out += err->is(errInvalidRelayConfiguration()) ? "true" : "false";
    member(out, "os_errno");
    out += std::to_string(err->osErrno());
  }
  if (op == "activate" && err) {
    textMember(out, "retry_after", formatDuration(activationRetryDelay(*err)));
    textMember(out, "action", activationFailureAction(*err));
    if (const auto* h = err->as<ActivationHTTPError>()) {
      member(out, "http_status");
      out += std::to_string(h->statusCode);
      textMember(out, "code", h->code);
    }
  }
  if (op == "fetch-count") {
    member(out, "relay_count");
    out += std::to_string(relays.size());
  }
  if (listed) {
    member(out, "relays");
    out += '[';
    for (size_t i = 0; i < relays.size(); ++i) {
      if (i > 0) out += ',';
      JSONWriter w;
      w.beginObject()
          .field("relay_node", relays[i].relayNode)
          .field("server_addr", relays[i].serverAddr)
          .field("frpc_toml", relays[i].frpcToml)
          .endObject();
      out += w.str();
    }
    out += ']';
  }
  return finish(out);
}
