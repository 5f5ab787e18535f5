// The tunnel client group: one frpc process per relay.
#pragma once

#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/channel.h"
#include "base/error.h"
#include "platform/platform.h"
#include "tunnel/relay.h"

namespace tavrin {

// The notice that a process of the group has ended; err is absent for exit
// status 0.
struct ProcessExit {
  std::string relay;
  std::optional<Error> err;
};

struct ManagedProcess {
  std::string relay;
  platform::ProcessHandle process;  // the running client
  // The wait result, set once by the process's watch when it has ended
  // (after its exit notice was posted).
  std::shared_future<std::optional<Error>> done;
};

// The file that records a running group's process groups for the next
// agent (see TunnelLauncher::startGroup); removed when the group goes.
struct GroupRecord {
  explicit GroupRecord(std::string p) : path(std::move(p)) {}
  GroupRecord(const GroupRecord&) = delete;
  GroupRecord& operator=(const GroupRecord&) = delete;
  ~GroupRecord();
  std::string path;
};

struct TunnelGroup {
  std::vector<std::shared_ptr<ManagedProcess>> processes;  // relay list order
  std::shared_ptr<Channel<ProcessExit>> exits;             // capacity = relays
  std::shared_ptr<const GroupRecord> record;               // absent when none was written
};

// Where the running group is recorded: `.<name>.groups` beside configPath,
// a name no relay file and no temporary of a write can have.
std::string groupRecordPath(const std::string& configPath);

// Starts tunnel clients: writes each relay's file beside the configured
// path and runs `frpcPath -c FILE` for it.
class TunnelLauncher {
 public:
  TunnelLauncher(std::string frpcPath, std::string configPath)
      : frpcPath_(std::move(frpcPath)), configPath_(std::move(configPath)), recordPath_(groupRecordPath(configPath_)) {}

  // The file of one relay in a group of `count` relays.
  std::string relayConfigPath(std::string_view relay, size_t count) const;
  // One process per relay, in list order; on any failure the ones already
  // started are stopped again and nothing is left running. The files of
  // relays that are no longer listed are removed first: they hold those
  // relays' secrets, and left to pile up they would fill a router's RAM disk.
  // Before anything, the groups that an earlier agent recorded and that
  // still run are ended (an agent killed before it could stop its clients);
  // the new group's process groups are recorded beside the configuration
  // path (`.<name>.groups` for `<dir>/<name>`) until the group goes.
  Result<TunnelGroup> startGroup(const std::vector<RelayConfiguration>& relays) const;

  const std::string& recordPath() const { return recordPath_; }

 private:
  // Removes the relay files in configPath's folder that this list does not
  // use: only names that relayConfigPath gives for some group, nothing else.
  void removeStaleFiles(const std::vector<RelayConfiguration>& relays) const;

  // Ends what an earlier agent's record lists, and removes the record.
  void endRecordedGroups() const;

  std::string frpcPath_;
  std::string configPath_;
  std::string recordPath_;
};

// Stops every process of the list: interrupt, 5 s of grace counted once for
// all of them, then the kill; returns when all have ended. What they started
// outside their groups (see platform::adoptOrphans) gets the same stop.
void stopGroup(std::vector<std::shared_ptr<ManagedProcess>>& processes);

}  // namespace tavrin
