// The tunnel client group: one frpc process per relay.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/channel.h"
#include "base/error.h"
#include "platform/platform.h"

namespace tavrin {

// The notice that a process of the group has ended; err is absent for exit
// status 0.
struct ProcessExit {
  std::string relay;
  std::optional<Error> err;
};

struct ManagedProcess {
  std::string relay;
  platform::ProcessHandle cmd;
  // Receives the wait result once (capacity 1).
  std::shared_ptr<Channel<std::optional<Error>>> done;
  std::thread watcher;
};

struct TunnelGroup {
  std::vector<std::shared_ptr<ManagedProcess>> processes;  // relay list order
  std::shared_ptr<Channel<ProcessExit>> exits;             // capacity = relays
};

// Stops every process of the list in parallel; returns when all have ended.
void stopGroup(std::vector<std::shared_ptr<ManagedProcess>>& processes);
// Interrupt, 5 s grace, kill; returns when the process has ended.
void stopProcess(ManagedProcess& p);

}  // namespace tavrin
