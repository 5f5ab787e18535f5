// The process's own life: its entry point, the service manager's view of it
// and its stop signals.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"

namespace tavrin::platform {

// ---- process entry ---------------------------------------------------------

// Runs the program's work with its arguments (UTF-8, without the program
// name) and returns its exit status. On Windows, a process started by the
// Service Control Manager runs `body` as the service: the service's stop and
// shutdown controls act as stop signals (see StopSignalCapture) and log
// lines go to a file, since a service has no standard error. Everywhere
// else `body` simply runs.
int runMain(int argc, char** argv, const std::function<int(const std::vector<std::string>& args)>& body);

// ---- stop signals ----------------------------------------------------------

// Prepares the process for its stop signals: on POSIX it blocks the
// interrupt, termination and hang-up signals, the refresh request (and the
// one the capture below reserves for its own release) in the calling thread, so call it on the main thread
// before any other thread exists, and every thread inherits it.
void blockStopSignals();

// Tells the service manager that the run accepted its settings and is up
// (Windows service: RUNNING; until then the service is START_PENDING, and a
// start whose settings are rejected never shows RUNNING). Elsewhere nothing.
void reportRunning();

// Cancels `ctx` on the first stop signal (POSIX: SIGINT, SIGTERM, and SIGHUP
// unless the agent was started with it ignored; Windows: console and service
// stop events). Later signals are swallowed while the
// capture stays registered. A refresh request (POSIX: SIGUSR1; Windows: the
// service's parameter-change control) calls `onRefresh` instead, on the
// capturing thread: it must not block. Without it, requests are swallowed.
// A capture that could not be set up (no descriptor or thread to be had)
// says so through started(); it then cancels nothing and holds nothing.
class StopSignalCapture {
 public:
  explicit StopSignalCapture(CancelContext& ctx, std::function<void()> onRefresh = {});
  ~StopSignalCapture();  // releases the capture
  Result<void> started() const;
  StopSignalCapture(const StopSignalCapture&) = delete;
  StopSignalCapture& operator=(const StopSignalCapture&) = delete;

 private:
  struct Impl;
  Impl* impl_;
};

}  // namespace tavrin::platform
