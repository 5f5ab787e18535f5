// tavrin-agent: the entry point and its three modes (version, diagnostic
// submission, run), and on Windows the installer's install step.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>
#include <string_view>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "base/log.h"
#include "core/agent.h"
#include "core/install.h"
#include "core/instance.h"
#include "core/settings.h"
#include "platform/install_step.h"
#include "platform/platform.h"

namespace {

using namespace tavrin;

// The version text goes to standard output; a write that does not reach it
// (closed descriptor, full device) is a settings failure.
Result<void> writeStdout(std::string_view text) {
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) {
    const int err = errno;
    return fail(Error::os("write /dev/stdout: " + std::generic_category().message(err), err));
  }
  return {};
}

const char* processEnvironment(const char* name) { return std::getenv(name); }

int runAgent(const std::vector<std::string>& args) {
  if (platform::isInstallStep(args)) return runInstallStep(args);
  auto rejected = [](const Error& e) {
    logError("agent configuration rejected", {attr("error", e)});
    return 1;
  };
  // Run mode's claim on its files, held until the agent is gone; submission
  // makes none.
  platform::FileHandle instance;
  auto loaded = loadArgs(args, processEnvironment, writeStdout, claimInto(instance));
  if (!loaded) {
    if (loaded.error().is(errVersionPrinted())) return 0;
    return rejected(loaded.error());
  }
  Agent agent(std::move(*loaded));

  // From here on the stop signals only cancel the run context. They are
  // blocked first, while this is still the only thread, so that every later
  // thread (HTTP resolver, the waiting thread) inherits the mask and the one
  // capture takes them all. Before this point they keep their default
  // action: a stop during the settings ends the process at once.
  platform::blockStopSignals();
  CancelContext ctx;
  // A refresh request (SIGUSR1, the service's parameter change) asks the
  // running loop for a round now.
  platform::StopSignalCapture capture(ctx, [&agent] { agent.requestRefresh(); });
  // Without a way to take the stop signals (no descriptor or thread left to
  // be had) the agent could not be stopped in order: it does not go on.
  if (auto started = capture.started(); !started) {
    logError(agent.settings.submitDiagnostics ? "diagnostic submission failed" : "agent stopped",
             {attr("error", started.error())});
    return 1;
  }
  platform::reportRunning();

  if (agent.settings.submitDiagnostics) {
    if (auto r = agent.controlPlane.submitDiagnostic(ctx, agent.diagnostics); !r) {
      logError("diagnostic submission failed", {attr("error", r.error())});
      return 1;
    }
    logInfo("diagnostic submitted");
    return 0;
  }

  // Whatever a tunnel client starts and leaves behind becomes the agent's
  // child, so that the client's stop ends it too.
  platform::adoptOrphans();
  Error e = agent.run(ctx);
  if (e.is(CancelContext::cancelledError())) return 0;
  logError("agent stopped", {attr("error", e)});
  return 1;
}

}  // namespace

int main(int argc, char** argv) { return platform::runMain(argc, argv, runAgent); }
