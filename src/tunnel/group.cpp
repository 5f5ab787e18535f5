// The tunnel client group: writes each relay's frpc file, starts one frpc
// per relay, watches every process and stops them all together.
//
// Processes are started from the supervision loop's thread, which lives as
// long as the agent: on Linux a child's parent-death signal follows the
// thread that forked it, not the whole process.
#include "tunnel/group.h"

#include <chrono>
#include <exception>
#include <functional>
#include <set>
#include <utility>

#include "base/secret_variables.h"
#include "state/private_file.h"
#include "tunnel/config_files.h"

namespace tavrin {
namespace {

constexpr auto kStopGrace = std::chrono::seconds(5);

// The agent's own secrets stay out of a tunnel client's environment.
const std::vector<std::string> kDroppedVariables(kSecretVariables.begin(), kSecretVariables.end());

}  // namespace

std::string TunnelLauncher::relayConfigPath(std::string_view relay, size_t count) const {
  return relayConfigPathFor(configPath_, relay, count);
}

void TunnelLauncher::removeStaleFiles(const std::vector<RelayConfiguration>& relays) const {
  const std::string dir = platform::dirName(configPath_);
  auto names = platform::listRegularFiles(dir);
  if (!names) return;  // no folder yet: nothing was written
  std::set<std::string, std::less<>> kept;
  for (const RelayConfiguration& relay : relays) {
    const std::string path = relayConfigPath(relay.relayNode, relays.size());
    kept.insert(path.substr(path.find_last_of("/\\") + 1));
  }
  for (const std::string& name : *names) {
    if (isRelayFileName(configPath_, name) && !kept.contains(name)) {
      (void)platform::removeFile(platform::joinPath(dir, name));
    }
  }
}

GroupRecord::~GroupRecord() { (void)platform::removeFile(path); }

std::string groupRecordPath(const std::string& configPath) {
  const size_t cut = configPath.find_last_of("/\\");
  const std::string name = cut == std::string::npos ? configPath : configPath.substr(cut + 1);
  return platform::joinPath(platform::dirName(configPath), "." + name + ".groups");
}

namespace {

// The record is a few lines; anything longer is not one the agent wrote.
constexpr size_t kGroupRecordLimit = 4096;

}  // namespace

void TunnelLauncher::endRecordedGroups() const {
  auto record = platform::readStateFile(recordPath_, kGroupRecordLimit);
  if (!record) return;
  platform::endRecordedProcessGroups(*record);
  (void)platform::removeFile(recordPath_);
}

namespace {

// Waits for a begun client's exec and, once it runs, adds it to the group
// with its watch.
Result<void> adopt(TunnelGroup& group, const std::string& relay, platform::ProcessStart& start) {
  auto started = platform::finishStart(start);
  if (!started) return fail(Error::wrap("start " + relay + " frpc: ", started.error()));

  auto proc = std::make_shared<ManagedProcess>();
  proc->relay = relay;
  proc->process = *started;
  // Not make_shared: one more shared_ptr instantiation here makes MinGW's
  // GCC emit std::type_info::operator== out of line, which then clashes
  // with libstdc++'s own definition at link time.
  std::shared_ptr<std::promise<std::optional<Error>>> result(new std::promise<std::optional<Error>>);
  proc->done = result->get_future().share();

  // The watch holds its own reference to the exit queue, never the record:
  // the record may be dropped once the group is stopped. The notice is
  // posted before the wait result is set, so a stop that has seen the
  // result finds the notice queued. The post fits the queue.
  auto onEnd = [result, exits = group.exits, name = relay](Result<void> waited) {
    std::optional<Error> err;
    if (!waited) err = waited.error();
    exits->tryPost(ProcessExit{name, err});
    result->set_value(std::move(err));
  };
  if (auto watched = platform::watchProcess(proc->process, std::move(onEnd)); !watched) {
    // Unwatched, nobody would reap this process: end it here.
    platform::killProcess(proc->process);
    (void)platform::waitProcess(proc->process);
    return fail(Error::wrap("start " + relay + " frpc: ", watched.error()));
  }
  group.processes.push_back(std::move(proc));
  return {};
}

}  // namespace

// In list order. The first relay's file is written and its client started
// whole: that exec shows that the program runs at all, and a program that
// cannot (missing, not executable, not a program) fails there, before any
// later relay is touched. Then the other files are written, and the other
// clients are forked one right after the other, without waiting for each
// exec in turn: they get through their execs side by side, before the first
// of them is busy starting up, and their outcomes are collected after the
// last fork. A failure anywhere stops every client that started; the error
// returned is the first in list order.
Result<TunnelGroup> TunnelLauncher::startGroup(const std::vector<RelayConfiguration>& relays) const {
  const size_t n = relays.size();
  // A set that an agent killed before it could stop it may still run; a
  // second one must never run beside it.
  endRecordedGroups();
  // First, so that a full file system has room for the new files.
  removeStaleFiles(relays);
  TunnelGroup group;
  group.exits = std::make_shared<Channel<ProcessExit>>(n);

  // The files are made anew at every start, from the control plane's
  // answer: their folder is flushed once for the group, at the end.
  auto writeFile = [&](const RelayConfiguration& relay) -> Result<std::string> {
    std::string path = relayConfigPath(relay.relayNode, n);
    if (auto written = writePrivate(path, relay.frpcToml, DirectoryFlush::deferred); !written) {
      return fail(Error::wrap("write " + relay.relayNode + " frpc configuration: ", written.error()));
    }
    return path;
  };
  auto begin = [&](const RelayConfiguration& relay, const std::string& path) -> Result<platform::ProcessStart> {
    auto start = platform::beginProcess(frpcPath_, {"-c", path}, kDroppedVariables);
    if (!start) return fail(Error::wrap("start " + relay.relayNode + " frpc: ", start.error()));
    return start;
  };

  std::optional<Error> failure;
  std::vector<std::string> paths;
  paths.reserve(n);
  for (size_t i = 0; i < n && !failure; ++i) {
    auto path = writeFile(relays[i]);
    if (!path) {
      failure = path.error();
      break;
    }
    paths.push_back(std::move(*path));
    if (i > 0) continue;
    auto start = begin(relays[0], paths[0]);
    if (!start) {
      failure = start.error();
    } else if (auto added = adopt(group, relays[0].relayNode, *start); !added) {
      failure = added.error();
    }
  }
  // Every fork comes before any collection, and each collected relay comes
  // before the one that failed in the forks, if any: its failure comes first.
  std::vector<platform::ProcessStart> begun;
  begun.reserve(n);
  for (size_t i = 1; i < n && !failure; ++i) {
    auto start = begin(relays[i], paths[i]);
    if (!start) {
      failure = start.error();
      break;
    }
    begun.push_back(std::move(*start));
  }
  std::optional<Error> earlier;
  for (size_t i = 0; i < begun.size(); ++i) {
    if (auto added = adopt(group, relays[i + 1].relayNode, begun[i]); !added && !earlier) earlier = added.error();
  }
  if (earlier) failure = std::move(earlier);
  if (failure) {
    stopGroup(group.processes);
    return fail(std::move(*failure));
  }
  std::vector<platform::ProcessHandle> leaders;
  for (const auto& p : group.processes) leaders.push_back(p->process);
  if (const std::string record = platform::describeProcessGroups(leaders); !record.empty()) {
    // Without it the clients still run; only a later agent's check is lost.
    if (writePrivate(recordPath_, record, DirectoryFlush::deferred)) {
      // Not make_shared, for MinGW's sake (see adopt).
      group.record = std::shared_ptr<const GroupRecord>(new GroupRecord(recordPath_));
    }
  }
  if (n > 0) (void)platform::syncDirectory(platform::dirName(configPath_));
  return group;
}

void stopGroup(std::vector<std::shared_ptr<ManagedProcess>>& processes) {
  // Every running process gets its interrupt at once and the grace is one
  // deadline for all of them, so the group takes as long as its slowest
  // process, without a thread per stop. A process that has already ended
  // needs no signal (and a second stop of the same group returns at once).
  // What the clients started outside their own groups (a daemon, a job
  // under `set -m`) is part of the group too, and ends with it. First, while
  // the clients that started it still run: where the agent cannot adopt
  // orphans, that is how it is found.
  platform::interruptStrays();
  std::vector<ManagedProcess*> running;
  running.reserve(processes.size());
  for (auto& p : processes) {
    if (!p->process.started() || !p->done.valid()) continue;
    if (p->done.wait_for(std::chrono::seconds(0)) == std::future_status::ready) continue;
    platform::interruptProcess(p->process);
    running.push_back(p.get());
  }
  const auto deadline = std::chrono::steady_clock::now() + kStopGrace;
  for (ManagedProcess* p : running) {
    if (p->done.wait_until(deadline) == std::future_status::timeout) platform::killProcess(p->process);
  }
  for (ManagedProcess* p : running) p->done.wait();
  platform::endStrays(deadline);
}

}  // namespace tavrin
