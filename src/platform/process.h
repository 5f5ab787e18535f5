// Child processes: start, wait, watch, interrupt and kill.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace tavrin::platform {

// ---- child processes -------------------------------------------------------

struct ProcessAccess;

// A started child process. Copies refer to the same process; only
// waitProcess reaps it, and signals never reach a process that reused its id.
class ProcessHandle {
 public:
  bool started() const { return id_ > 0; }
  // The system's process id (for log lines and tests).
  intptr_t id() const { return id_; }

 private:
  friend struct ProcessAccess;
  intptr_t id_ = -1;
  intptr_t token_ = -1;  // the implementation's own reference
};

// Starts `program` (looked up on PATH when it has no directory part) with
// `args`: standard input from the null device, standard output and error
// inherited, working directory inherited, the environment inherited less the
// variables named in `dropEnv`. The child is bound to the agent's life: it
// is killed when the agent dies (Linux parent-death signal; Windows job).
// The child leads a process group of its own (Windows: a job of its own),
// so that the calls below also reach what it starts in turn (the real
// client behind a wrapper script that does not exec it).
Result<ProcessHandle> startProcess(const std::string& program, const std::vector<std::string>& args,
                                   const std::vector<std::string>& dropEnv = {});

// A start in two halves, so that several children can get through their
// exec side by side: beginProcess starts the child as startProcess does but
// returns before the child's exec has succeeded or failed (POSIX: after the
// fork); finishStart then waits for that outcome and gives what
// startProcess would have given. On Windows the start is whole in
// beginProcess. A start dropped unfinished is finished, and its child
// killed and reaped, by its destructor.
class ProcessStart {
 public:
  ProcessStart() = default;
  ProcessStart(ProcessStart&& o) noexcept { *this = std::move(o); }
  ProcessStart& operator=(ProcessStart&& o) noexcept;
  ProcessStart(const ProcessStart&) = delete;
  ProcessStart& operator=(const ProcessStart&) = delete;
  ~ProcessStart();
  bool pending() const { return id_ > 0; }

 private:
  friend struct ProcessAccess;
  intptr_t id_ = -1;
  intptr_t token_ = -1;  // the implementation's own reference
  std::string path_;     // the program, for the start's error text
};
Result<ProcessStart> beginProcess(const std::string& program, const std::vector<std::string>& args,
                                  const std::vector<std::string>& dropEnv = {});
// Waits for the started child's exec; the start is no longer pending after
// it, whatever the outcome.
Result<ProcessHandle> finishStart(ProcessStart& s);
// Waits for the end of the process and reaps it. Success for exit status 0;
// otherwise "exit status N" or "signal: killed" (and the like): the status
// is the child's own. It returns only once nothing else is left in the
// child's group (Windows: its job): what outlives the child gets the
// interrupt (unless it had it already; POSIX only), 5 s of grace, then the
// kill.
Result<void> waitProcess(ProcessHandle& p);
// Watches for the end of the process without a thread of its own: one
// waiting thread serves every watched process (Linux: a pidfd each in one
// poll, beside the stop signals; Windows: one wait on all the process
// handles). Once the process has ended it is reaped as waitProcess would
// reap it, and `onEnd` is called once with the same result, on the waiting
// thread: it must return quickly and not wait for another process. Ends are
// reported in the order they are seen. After a successful call the watch
// alone reaps the process (no waitProcess for it); on failure nothing is
// watched and the process is still the caller's to end and reap.
Result<void> watchProcess(const ProcessHandle& p, std::function<void(Result<void>)> onEnd);
// Asks the process to stop (POSIX: SIGINT to its group, once; later calls
// send nothing); a no-op where the platform cannot.
void interruptProcess(const ProcessHandle& p);
// Forces the process to end (POSIX: SIGKILL to its group; Windows:
// TerminateJobObject on its job).
void killProcess(const ProcessHandle& p);

// ---- what the children leave behind ----------------------------------------

// A record of the running children's process groups, for the next agent
// should this one be killed before it could stop them (a client behind a
// wrapper that does not exec it outlives the wrapper's parent-death signal).
// Linux: the boot's id, then each group's id with its leader's start time,
// one a line; empty where the system ends them with the agent (Windows: the
// job).
std::string describeProcessGroups(const std::vector<ProcessHandle>& leaders);
// Ends every group in `record` that still runs and is still the one
// recorded (same boot; its leader, if still there, the one recorded):
// the interrupt, 5 s of grace, then the kill.
void endRecordedProcessGroups(std::string_view record);

// Makes the agent the parent of every process its children start and then
// leave (Linux: the child subreaper), so that the calls below can reach and
// reap them: a daemon that left its client's group with setsid, a shell job
// under `set -m`. Without it (the unit tests) the calls below do nothing.
// Elsewhere a no-op.
void adoptOrphans();
// Interrupts (POSIX: SIGINT, to each process) every descendant of the agent
// that runs outside the groups of the listed children; those get their
// group's own interrupt.
void interruptStrays();
// Waits until no such descendant is left or `graceEnd` has passed, then
// kills what is left, again until none is left (or as long again as the
// grace for the kills to land), reaping each one that is the agent's child.
void endStrays(std::chrono::steady_clock::time_point graceEnd);

}  // namespace tavrin::platform
