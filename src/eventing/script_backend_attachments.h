// What the API attaches to the script backend once it is built, while runs may already be
// going: the runtime adapter (over the process supervisor), the Discord adapter (over the
// Discord manager) and the backup-busy provider. Each is held as a shared pointer to the small
// polymorphic base BackendAttachment; an operation asks the attached object, at the moment of
// the call, for the one capability interface it needs (dynamic_cast), so "nothing attached"
// and "attached but lacking the capability" stay two results.
//
// An attachment is an adapter of its own (in src/control or src/api) deriving from
// BackendAttachment and the capabilities it offers: src/runtime and src/discord never include
// the event system. The capabilities of starting, stopping and restarting the game and those
// of Discord are declared beside the built-ins that use them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"

namespace vesk::eventing {

class BackendAttachment {
 public:
  virtual ~BackendAttachment() = default;
};

// The supervisor's state as the live server state reads it.
struct RuntimeStatusSnapshot {
  std::string status;
  std::optional<int64_t> pid;
  std::optional<Time> started_at;    // the current or last managed process's start
  std::optional<Time> last_exit_at;  // kept while a new process runs
  std::optional<int64_t> last_exit_code;
};

// Of the runtime adapter: the supervisor's snapshot, taken under its own lock.
class RuntimeSnapshotProvider {
 public:
  virtual ~RuntimeSnapshotProvider() = default;
  virtual RuntimeStatusSnapshot Snapshot() const = 0;
};

// Of the runtime adapter: the game server's start, stop and restart for scripts (gs_start,
// gs_stop, gs_restart and the countdown at zero). Each blocks until the operation has returned
// or `ctx` (the run's, or the countdown's) has ended; the error's text is what the script sees.
class RuntimeStarter {
 public:
  virtual ~RuntimeStarter() = default;
  virtual Status Start(const ContextPtr& ctx) = 0;
};
class RuntimeStopper {
 public:
  virtual ~RuntimeStopper() = default;
  virtual Status Stop(const ContextPtr& ctx) = 0;
};
class RuntimeRestarter {
 public:
  virtual ~RuntimeRestarter() = default;
  virtual Status Restart(const ContextPtr& ctx) = 0;
};

// Of the backup-busy provider: whether a backup is being written now.
class BackupBusyProvider {
 public:
  virtual ~BackupBusyProvider() = default;
  virtual bool BackupInProgress() const = 0;
};

}  // namespace vesk::eventing
