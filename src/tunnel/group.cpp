// The tunnel client group: writes each relay's frpc file, starts one frpc
// per relay, watches every process and stops them all together.
//
// Processes are started from the supervision loop's thread, which lives as
// long as the agent: on Linux a child's parent-death signal follows the
// thread that forked it, not the whole process.
#include "tunnel/group.h"

#include <chrono>
#include <exception>
#include <utility>

#include "state/private_file.h"
#include "tunnel/config_files.h"

namespace tavrin {
namespace {

constexpr auto kStopGrace = std::chrono::seconds(5);

}  // namespace

std::string TunnelLauncher::relayConfigPath(std::string_view relay, size_t count) const {
  return relayConfigPathFor(configPath_, relay, count);
}

Result<TunnelGroup> TunnelLauncher::startGroup(const std::vector<RelayConfiguration>& relays) const {
  const size_t n = relays.size();
  TunnelGroup group;
  group.exits = std::make_shared<Channel<ProcessExit>>(n);

  for (const RelayConfiguration& relay : relays) {
    const std::string path = relayConfigPath(relay.relayNode, n);
    if (auto written = writePrivate(path, relay.frpcToml); !written) {
      stopGroup(group.processes);
      return fail(Error::wrap("write " + relay.relayNode + " frpc configuration: ", written.error()));
    }

    auto started = platform::startProcess(frpcPath_, {"-c", path});
    if (!started) {
      stopGroup(group.processes);
      return fail(Error::wrap("start " + relay.relayNode + " frpc: ", started.error()));
    }

    auto proc = std::make_shared<ManagedProcess>();
    proc->relay = relay.relayNode;
    proc->cmd = *started;
    proc->done = std::make_shared<Channel<std::optional<Error>>>(1);

    // The watcher holds its own references to the queues and a copy of the
    // handle, never the record: the record may be dropped once the group is
    // stopped. Both posts fit their queues, so it ends right after the process.
    auto watch = [handle = proc->cmd, done = proc->done, exits = group.exits, name = proc->relay]() mutable {
      auto waited = platform::waitProcess(handle);
      std::optional<Error> err;
      if (!waited) err = waited.error();
      done->tryPost(err);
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
  if (!p.cmd.started() || !p.done) return;
  platform::interruptProcess(p.cmd);
  auto result = p.done->popUntil(std::chrono::steady_clock::now() + kStopGrace);
  if (!result) {
    platform::killProcess(p.cmd);
    result = p.done->pop();
  }
  // Put the wait result back: a later stop of the same process then returns
  // at once instead of waiting for a post that will never come again.
  p.done->tryPost(std::move(*result));
}

}  // namespace tavrin
