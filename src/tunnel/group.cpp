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

#include "state/private_file.h"
#include "tunnel/config_files.h"

namespace tavrin {
namespace {

constexpr auto kStopGrace = std::chrono::seconds(5);

// The agent's own secrets: a tunnel client never needs them (the proxy
// reaches it through its configuration file), so they stay out of its
// environment.
const std::vector<std::string> kSecretVariables = {"DEVICE_TOKEN", "PROXY_URL"};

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

Result<TunnelGroup> TunnelLauncher::startGroup(const std::vector<RelayConfiguration>& relays) const {
  const size_t n = relays.size();
  // First, so that a full file system has room for the new files.
  removeStaleFiles(relays);
  TunnelGroup group;
  group.exits = std::make_shared<Channel<ProcessExit>>(n);

  for (const RelayConfiguration& relay : relays) {
    const std::string path = relayConfigPath(relay.relayNode, n);
    // The files are made anew at every start, from the control plane's
    // answer: their folder is flushed once for the group, below.
    if (auto written = writePrivate(path, relay.frpcToml, DirectoryFlush::deferred); !written) {
      stopGroup(group.processes);
      return fail(Error::wrap("write " + relay.relayNode + " frpc configuration: ", written.error()));
    }

    auto started = platform::startProcess(frpcPath_, {"-c", path}, kSecretVariables);
    if (!started) {
      stopGroup(group.processes);
      return fail(Error::wrap("start " + relay.relayNode + " frpc: ", started.error()));
    }

    auto proc = std::make_shared<ManagedProcess>();
    proc->relay = relay.relayNode;
    proc->cmd = *started;
    std::promise<std::optional<Error>> result;
    proc->done = result.get_future().share();

    // The watcher holds its own reference to the exit queue and a copy of
    // the handle, never the record: the record may be dropped once the group
    // is stopped. The post fits the queue, so it ends right after the process.
    auto watch = [handle = proc->cmd, result = std::move(result), exits = group.exits,
                  name = proc->relay]() mutable {
      auto waited = platform::waitProcess(handle);
      std::optional<Error> err;
      if (!waited) err = waited.error();
      result.set_value(err);
      exits->tryPost(ProcessExit{std::move(name), std::move(err)});
    };
    try {
      proc->watcher = std::thread(std::move(watch));
    } catch (const std::exception& e) {
      // Without a watcher nobody would reap this process: end it here.
      platform::killProcess(proc->cmd);
      (void)platform::waitProcess(proc->cmd);
      stopGroup(group.processes);
      return fail(Error::wrap("start " + relay.relayNode + " frpc: ", Error::make(e.what())));
    }
    group.processes.push_back(std::move(proc));
  }
  if (n > 0) (void)platform::syncDirectory(platform::dirName(configPath_));
  return group;
}

void stopGroup(std::vector<std::shared_ptr<ManagedProcess>>& processes) {
  // All stops run at once, so the group takes as long as its slowest process.
  std::vector<std::thread> stoppers;
  stoppers.reserve(processes.size());
  for (auto& p : processes) {
    try {
      stoppers.emplace_back([p] { stopProcess(*p); });
    } catch (const std::exception&) {
      stopProcess(*p);  // no thread to be had: stop this one in line
    }
  }
  for (auto& t : stoppers) t.join();
  // Every wait result has been posted, so the watchers are at their end.
  for (auto& p : processes) {
    if (p->watcher.joinable()) p->watcher.join();
  }
}

void stopProcess(ManagedProcess& p) {
  if (!p.cmd.started() || !p.done.valid()) return;
  // A process that has already ended needs no signal (and a stop of the same
  // process a second time returns at once).
  if (p.done.wait_for(std::chrono::seconds(0)) == std::future_status::ready) return;
  platform::interruptProcess(p.cmd);
  if (p.done.wait_for(kStopGrace) == std::future_status::timeout) {
    platform::killProcess(p.cmd);
    p.done.wait();
  }
}

}  // namespace tavrin
